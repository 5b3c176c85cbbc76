// zcsd grown past one instance, under faults: a Ceph cluster of this test's own, two zcsd over
// one bucket of its gateway, haproxy in front. Sixteen clients put, get and delete through the
// balancer, each checking every byte it reads by digest, while one instance is killed with
// SIGKILL; then the gateway stops and starts again. Needs root (the cluster); skipped without.
#include "glyphor/platform/crypto.h"
#include "glyphor/platform/text.h"
#include "glyphor/zcsd/s3_store.h"
#include "loopback_port.h"
#include "run_command.h"
#include "support/ceph_cluster.h"
#include "support/s3_requests.h"
#include "zcsd_client.h"
#include "zcsd_process.h"

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;
using glyphor::zcsd::testing::ZcsdProcess;
using namespace zcsd_test;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kClients = 16;
constexpr int kRounds = 36;
constexpr int kObjectsPerClient = 4;
constexpr const char* kS3Bucket = "balanced";
const std::string kCluster = std::string(GLYPHOR_SOURCE_DIR) + "/scripts/ceph_cluster.sh";

std::string sha256Hex(std::string_view data) {
    const auto digest = glyphor::platform::crypto::sha256(data);
    return digest ? glyphor::platform::hexLower(digest->data(), digest->size()) : "?";
}

std::string errorBody(const char* code, const char* message) {
    return std::string("{\"Error\":{\"code\":\"") + code + "\",\"Message\":\"" + message + "\"}}";
}

// A one-node cluster in a folder of its own, stopped and removed with this object.
class OwnCluster {
public:
    OwnCluster() {
        char pattern[] = "/tmp/glyphor-lb-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            return;
        }
        base_ = pattern;
        const auto started = run("start");
        if (started.status != 0) {
            error_ = started.out;
            return;
        }
        const glyphor::Result<std::string> env =
            glyphor::platform::readRegularFile(base_ / "s3.env", 4096);
        s3_ = glyphor::testing::detail::parseCephEnv(env.value_or(std::string()));
        if (!s3_) {
            error_ = "no usable " + (base_ / "s3.env").string();
        }
    }
    ~OwnCluster() {
        if (!base_.empty()) {
            run("stop");
        }
    }
    OwnCluster(const OwnCluster&) = delete;
    OwnCluster& operator=(const OwnCluster&) = delete;

    const std::optional<glyphor::testing::CephS3>& s3() const { return s3_; }
    const std::string& error() const { return error_; }
    fs::path envFile() const { return base_ / "s3.env"; }
    glyphor::platform::testing::CommandOutcome run(const std::string& command) const {
        return glyphor::platform::testing::runCommand(kCluster + " " + command + " " +
                                                      base_.string() + " 2>&1");
    }

private:
    fs::path base_;
    std::optional<glyphor::testing::CephS3> s3_;
    std::string error_;
};

// haproxy (Debian's) in the foreground on PORT, balancing over the given zcsd ports.
class Balancer {
public:
    Balancer(const fs::path& folder, int port, const std::vector<int>& servers)
        : port_(port) {
        const fs::path config = folder / "haproxy.cfg";
        std::ofstream out(config);
        out << "global\n"
               "    maxconn 512\n"
               "defaults\n"
               "    mode http\n"
               "    timeout connect 2s\n"
               "    timeout client 30s\n"
               "    timeout server 30s\n"
               "    retries 3\n"
               "    option redispatch\n"
               "    retry-on conn-failure empty-response response-timeout\n"
               "frontend zcsd\n"
               "    bind 127.0.0.1:"
            << port
            << "\n"
               "    default_backend instances\n"
               "backend instances\n"
               "    balance roundrobin\n";
        for (std::size_t i = 0; i < servers.size(); ++i) {
            out << "    server zcsd" << i << " 127.0.0.1:" << servers[i]
                << " check inter 200ms fall 2 rise 2\n";
        }
        out.close();
        const std::string configPath = config.string();
        const char* argv[] = {GLYPHOR_HAPROXY, "-db", "-f", configPath.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (folder / "haproxy.log").string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Balancer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Balancer(const Balancer&) = delete;
    Balancer& operator=(const Balancer&) = delete;

    // True once it takes connections (within 10 s).
    bool ready() const {
        const auto deadline = Steady::now() + std::chrono::seconds(10);
        while (pid_ > 0 && Steady::now() < deadline) {
            if (RawConnection(port_).connected()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    int port() const { return port_; }

private:
    int port_;
    pid_t pid_ = -1;
};

// A transfer that broke off (an instance killed after "100 Continue", or while it sent a body)
// or an answer of the balancer's or of an unavailable store: the client tries again.
bool retryable(const Reply& reply) {
    return !reply.error.empty() || reply.status == 502 || reply.status == 503 ||
           reply.status == 504;
}

// What one client knows of its objects: the digest of the content last acknowledged, or
// nothing when it was deleted (or never stored).
struct Client {
    std::array<std::string, kObjectsPerClient> put;
    std::array<std::string, kObjectsPerClient> get;
    std::array<std::string, kObjectsPerClient> head;
    std::array<std::string, kObjectsPerClient> remove;
    std::array<std::optional<std::string>, kObjectsPerClient> expected;
};

// One cluster for the tests here, started before the first.
class ZcsdBalancer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() == 0) {
            cluster_ = new OwnCluster();
        }
    }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
    }
    void SetUp() override {
        if (cluster_ == nullptr) {
            GTEST_SKIP() << "the Ceph cluster needs root";
        }
        ASSERT_TRUE(cluster_->s3()) << cluster_->error();
    }

    // Sends until an answer that is not a balancer's or an unavailable store's, for up to 60 s.
    Reply send(Http& http, const std::string& method, const std::string& target,
               const std::optional<std::string>& body = std::nullopt) {
        const auto deadline = Steady::now() + std::chrono::seconds(60);
        for (;;) {
            Reply reply = http.send(method, target, body);
            if (!retryable(reply) || Steady::now() >= deadline) {
                return reply;
            }
            ++retries_;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // One client's rounds; what went wrong, empty when nothing did.
    std::string runClient(int index, Client& client) {
        Http http(balancer_->port());
        std::mt19937 random(static_cast<unsigned>(index) * 7919u);
        for (int round = 0; round < kRounds; ++round) {
            const int k = round % kObjectsPerClient;
            const std::size_t size = round % 12 == 11 ? (2u << 20) : 1 + random() % 200000;
            std::string body(size, '\0');
            for (char& c : body) {
                c = static_cast<char>(random());
            }
            const std::string name = "client " + std::to_string(index) + " object " +
                                     std::to_string(k) + " round " + std::to_string(round);
            Reply reply = send(http, "PUT", client.put[k], body);
            if (reply.status != 200) {
                return name + ": PUT gave " + std::to_string(reply.status) + " " + reply.error;
            }
            client.expected[k] = sha256Hex(body);
            reply = send(http, "GET", client.get[k]);
            if (reply.status != 200 || sha256Hex(reply.body) != client.expected[k]) {
                return name + ": GET gave " + std::to_string(reply.status) + " with " +
                       std::to_string(reply.body.size()) + " of " + std::to_string(size) +
                       " bytes" + (reply.status == 200 ? ", not what was acknowledged" : "");
            }
            if (round % 3 == 2) {
                reply = send(http, "DELETE", client.remove[k]);
                // A 404 when the first try was carried out but its answer was lost.
                if (reply.status != 200 && reply.status != 404) {
                    return name + ": DELETE gave " + std::to_string(reply.status);
                }
                client.expected[k].reset();
                reply = send(http, "GET", client.get[k]);
                if (reply.status != 404) {
                    return name + ": GET after DELETE gave " + std::to_string(reply.status);
                }
            }
            ++rounds_;
        }
        return {};
    }

    static OwnCluster* cluster_;
    std::atomic<int> rounds_{0};
    std::atomic<int> retries_{0};
    std::unique_ptr<Balancer> balancer_;
};

OwnCluster* ZcsdBalancer::cluster_ = nullptr;

TEST_F(ZcsdBalancer, LosesNothingAcknowledgedWhenAnInstanceIsKilledAndRidesOutAGatewayOutage) {
    const glyphor::testing::CephS3& s3 = *cluster_->s3();

    ZcsdProcess::Options options;
    options.storeArguments = {"--s3-endpoint", s3.endpoint,        "--s3-bucket",
                              kS3Bucket,       "--s3-credentials", cluster_->envFile().string()};
    auto first = std::make_unique<ZcsdProcess>(options);
    auto second = std::make_unique<ZcsdProcess>(options);
    ASSERT_TRUE(first->started()) << first->error();
    ASSERT_TRUE(second->started()) << second->error();
    balancer_ =
        std::make_unique<Balancer>(first->folder(), glyphor::platform::testing::freeLoopbackPort(),
                                   std::vector<int>{first->port(), second->port()});
    ASSERT_TRUE(balancer_->ready());

    Oracle oracle;
    std::vector<Client> clients(kClients);
    for (int c = 0; c < kClients; ++c) {
        for (int k = 0; k < kObjectsPerClient; ++k) {
            const std::string object = "/c" + std::to_string(c) + "-" + std::to_string(k) + ".bin";
            clients[c].put[k] = signedTarget(oracle, request("PUT", kBucket, object));
            clients[c].get[k] = signedTarget(oracle, request("GET", kBucket, object));
            clients[c].head[k] = signedTarget(oracle, request("HEAD", kBucket, object));
            clients[c].remove[k] = signedTarget(oracle, request("DELETE", kBucket, object));
        }
    }

    // Sixteen clients; a third of the way through, the second instance is killed outright.
    std::vector<std::future<std::string>> running;
    for (int c = 0; c < kClients; ++c) {
        running.push_back(std::async(std::launch::async,
                                     [this, c, &clients] { return runClient(c, clients[c]); }));
    }
    const auto killBy = Steady::now() + std::chrono::seconds(300);
    while (rounds_ < kClients * kRounds / 3 && Steady::now() < killBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Both served: the balancer spread the requests.
    EXPECT_NE(second->log().find(" PUT der-ador-02 "), std::string::npos);
    ASSERT_EQ(::kill(second->pid(), SIGKILL), 0);
    for (int c = 0; c < kClients; ++c) {
        EXPECT_EQ(running[c].get(), "") << "client " << c;
    }
    EXPECT_EQ(rounds_, kClients * kRounds);
    std::cout << "[          ] " << retries_ << " requests retried after the instance was killed\n";

    // Everything acknowledged is there, whole, through the instance that is left.
    Http http(balancer_->port());
    for (int c = 0; c < kClients; ++c) {
        for (int k = 0; k < kObjectsPerClient; ++k) {
            SCOPED_TRACE("client " + std::to_string(c) + " object " + std::to_string(k));
            const Reply reply = http.send("GET", clients[c].get[k]);
            if (clients[c].expected[k]) {
                EXPECT_EQ(reply.status, 200);
                EXPECT_EQ(sha256Hex(reply.body), *clients[c].expected[k]);
            } else {
                EXPECT_EQ(reply.status, 404);
            }
        }
    }
    EXPECT_EQ(first->log().find("storage failed"), std::string::npos) << first->log();

    // The gateway down: 503 in the protocol's form, for every method; back by itself after.
    const Client& client = clients[0];
    int k = 0;
    while (k < kObjectsPerClient && !client.expected[k]) {
        ++k;
    }
    ASSERT_LT(k, kObjectsPerClient);
    const auto stopped = cluster_->run("gateway-stop");
    ASSERT_EQ(stopped.status, 0) << stopped.out;
    struct Case {
        const char* method;
        std::string target;
        std::optional<std::string> body;
    };
    const Case cases[] = {{"GET", client.get[k], std::nullopt},
                          {"HEAD", client.head[k], std::nullopt},
                          {"PUT", client.put[k], std::string("not now")},
                          {"DELETE", client.remove[k], std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const Reply reply = http.send(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.header("retry-after"), "1");
        if (std::string_view(c.method) != "HEAD") {
            EXPECT_EQ(reply.body, errorBody("-12", "storage unavailable"));
            EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
        }
    }
    const auto restarted = cluster_->run("gateway-start");
    ASSERT_EQ(restarted.status, 0) << restarted.out;
    Reply reply = send(http, "GET", client.get[k]);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(sha256Hex(reply.body), *client.expected[k]);
    EXPECT_EQ(send(http, "PUT", client.put[k], std::string("after the outage")).status, 200);
    EXPECT_EQ(send(http, "GET", client.get[k]).body, "after the outage");
    EXPECT_EQ(first->stop(), 0) << first->log();
}

// The bucket's lifecycle rule, the backstop behind the sweep, enforced by the gateway itself: on
// this cluster a day lasts 2 s, and passes are forced each second besides the gateway's own.
TEST_F(ZcsdBalancer, TheGatewayExpiresObjectsByTheLifecycleRuleZcsdSets) {
    const glyphor::testing::CephS3& s3 = *cluster_->s3();
    glyphor::zcsd::S3StoreOptions options;
    options.endpoint = s3.endpoint;
    options.bucket = "expiring";
    options.region = s3.region;
    options.credentials = {s3.accessKey, s3.secretKey};
    options.maxAge = std::chrono::seconds(600);
    auto store = glyphor::zcsd::S3Store::open(options);
    ASSERT_TRUE(store) << store.error().message;
    const glyphor::zcsd::ObjectKey key{"b", "/page.html"};
    auto writer = (*store)->put(key);
    ASSERT_TRUE(writer && (*writer)->append("short-lived") && (*writer)->commit());
    // A pass takes the buckets with rules one at a time; this cluster has two.
    const auto deadline = Steady::now() + std::chrono::seconds(120);
    while (Steady::now() < deadline && *(*store)->head(key)) {
        cluster_->run("lc");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_FALSE(*(*store)->head(key));
}

} // namespace
