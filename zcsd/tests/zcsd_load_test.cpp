// Many clients at once against the real zcsd: every body comes back as it went in.
#include "zcsd_client.h"
#include "zcsd_process.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <random>

using glyphor::zcsd::testing::ZcsdProcess;
using namespace zcsd_test;

namespace {

// As many clients as one address may connect at once.
constexpr int kClients = 16;
constexpr int kRoundsPerClient = 150;

struct Round {
    std::string object;
    std::string put;
    std::string get;
    std::string body;
};

// Runs one client's rounds on its own connection; returns what went wrong, empty when nothing.
std::string runClient(int port, const std::vector<Round>& rounds) {
    Http http(port);
    for (const Round& round : rounds) {
        const Reply stored = http.send("PUT", round.put, round.body);
        if (stored.status != 200) {
            return round.object + ": PUT gave " + std::to_string(stored.status) + " " +
                   stored.error + stored.body;
        }
        const Reply read = http.send("GET", round.get);
        if (read.status != 200 || read.body != round.body) {
            return round.object + ": GET gave " + std::to_string(read.status) + " " + read.error +
                   " with " + std::to_string(read.body.size()) + " of " +
                   std::to_string(round.body.size()) + " bytes";
        }
    }
    return {};
}

TEST(ZcsdLoad, SixteenClientsUploadAndReadBackTheirBodiesWhole) {
    ZcsdProcess zcsd;
    ASSERT_TRUE(zcsd.started()) << zcsd.error();
    Oracle oracle;
    std::mt19937 random(20261213);
    std::vector<std::vector<Round>> clients(kClients);
    for (int client = 0; client < kClients; ++client) {
        for (int i = 0; i < kRoundsPerClient; ++i) {
            Round round;
            round.object = "/load-" + std::to_string(client) + "-" + std::to_string(i) + ".html";
            round.put = signedTarget(oracle, request("PUT", kBucket, round.object));
            round.get = signedTarget(oracle, request("GET", kBucket, round.object));
            // Mostly small pages, now and then an empty one or one of several hundred KiB.
            const std::size_t size = i % 97 == 0   ? 0
                                     : i % 50 == 0 ? 300000 + random() % 600000
                                                   : random() % 20000;
            round.body.resize(size);
            for (char& c : round.body) {
                c = static_cast<char>(random());
            }
            clients[client].push_back(std::move(round));
        }
    }

    std::vector<std::future<std::string>> running;
    for (const auto& rounds : clients) {
        running.push_back(
            std::async(std::launch::async, runClient, zcsd.port(), std::cref(rounds)));
    }
    // Bounded: a service that stalls fails here instead of hanging the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (std::size_t i = 0; i < running.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        ASSERT_EQ(running[i].wait_until(deadline), std::future_status::ready);
        EXPECT_EQ(running[i].get(), "");
    }
    EXPECT_EQ(zcsd.stop(), 0) << zcsd.log().substr(0, 4000);
}

} // namespace
