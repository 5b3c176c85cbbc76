#include "glyphor/platform/registry.h"

#include "glyphor/platform/folders.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace glyphor::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kStringPrefix = "sz:";
constexpr std::string_view kExpandPrefix = "expand_sz:";
constexpr std::string_view kDwordPrefix = "dword:";

struct Fd {
    int fd = -1;
    explicit Fd(int f)
        : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view s) {
    size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        return {};
    }
    size_t end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

std::string_view trimLeft(std::string_view s) {
    size_t begin = s.find_first_not_of(" \t");
    return begin == std::string_view::npos ? std::string_view() : s.substr(begin);
}

// A parsed line: a key header, a value, or anything else (kept verbatim on rewrite).
struct Line {
    enum class Kind { Other, Key, Value } kind = Kind::Other;
    std::string text;
    std::string_view nameOrKey() const {
        if (kind == Kind::Key) {
            std::string_view t = trim(text);
            return trim(t.substr(1, t.size() - 2));
        }
        std::string_view t = text;
        return trim(t.substr(0, t.find('=')));
    }
    std::string_view rawValue() const {
        std::string_view t = text;
        return trimLeft(t.substr(t.find('=') + 1));
    }
};

std::vector<Line> parse(const std::string& content) {
    std::vector<Line> lines;
    std::istringstream in(content);
    std::string text;
    while (std::getline(in, text)) {
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        Line line{Line::Kind::Other, text};
        std::string_view t = trim(text);
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            line.kind = Line::Kind::Key;
        } else if (!t.empty() && t.front() != ';' && t.front() != '#' &&
                   text.find('=') != std::string::npos && !line.nameOrKey().empty()) {
            line.kind = Line::Kind::Value;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::optional<RegistryValue> decodeValue(std::string_view raw) {
    RegistryValue value;
    if (raw.starts_with(kDwordPrefix)) {
        std::string_view digits = trim(raw.substr(kDwordPrefix.size()));
        value.type = RegistryType::Dword;
        auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value.dword, 16);
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
            return std::nullopt;
        }
        return value;
    }
    if (raw.starts_with(kExpandPrefix)) {
        value.type = RegistryType::ExpandString;
        value.text = raw.substr(kExpandPrefix.size());
    } else if (raw.starts_with(kStringPrefix)) {
        value.text = raw.substr(kStringPrefix.size());
    } else {
        value.text = raw;
    }
    return value;
}

std::string encodeValue(const RegistryValue& value) {
    switch (value.type) {
    case RegistryType::Dword: {
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08x", value.dword);
        return std::string(kDwordPrefix) + digits;
    }
    case RegistryType::ExpandString:
        return std::string(kExpandPrefix) + value.text;
    case RegistryType::String:
        break;
    }
    return std::string(kStringPrefix) + value.text;
}

std::optional<std::string> readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return content.str();
}

// Index of the first value line in the key's section with that name, and of the line after the
// section's last value (where a new value goes); npos for a missing key.
struct Location {
    size_t keyLine = std::string::npos;
    size_t valueLine = std::string::npos;
    size_t insertAt = std::string::npos;
};

Location locate(const std::vector<Line>& lines, std::string_view key, std::string_view name) {
    Location where;
    bool inKey = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (line.kind == Line::Kind::Key) {
            inKey = equalsNoCase(line.nameOrKey(), key);
            if (inKey && where.keyLine == std::string::npos) {
                where.keyLine = i;
                where.insertAt = i + 1;
            }
            continue;
        }
        if (inKey && line.kind == Line::Kind::Value) {
            where.insertAt = i + 1;
            if (where.valueLine == std::string::npos && equalsNoCase(line.nameOrKey(), name)) {
                where.valueLine = i;
            }
        }
    }
    return where;
}

bool validName(std::string_view name) {
    return !name.empty() && name.find_first_of("=\r\n", 0) == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name == trim(name) && name[0] != '[' &&
           name[0] != ';' && name[0] != '#';
}

bool validText(std::string_view text) {
    return text.find_first_of("\r\n", 0) == std::string_view::npos &&
           text.find('\0') == std::string_view::npos;
}

Result<void> writeAtomically(const fs::path& file, const std::string& content) {
    std::string tmpl = file.string() + ".XXXXXX";
    int raw = ::mkstemp(tmpl.data());
    if (raw < 0) {
        return makeError("cannot write " + file.string() + ": " + std::strerror(errno));
    }
    Fd fd(raw);
    struct stat st {};
    mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    const char* data = content.data();
    size_t left = content.size();
    bool ok = ::fchmod(fd.fd, mode) == 0;
    while (ok && left > 0) {
        ssize_t n = ::write(fd.fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        if (ok) {
            data += n;
            left -= static_cast<size_t>(n);
        }
    }
    ok = ok && ::fsync(fd.fd) == 0;
    int err = errno;
    if (!ok || ::rename(tmpl.c_str(), file.c_str()) != 0) {
        err = ok ? errno : err;
        ::unlink(tmpl.c_str());
        return makeError("cannot write " + file.string() + ": " + std::strerror(err));
    }
    return {};
}

template <typename Edit>
Result<void> rewrite(const fs::path& file, std::string_view key, std::string_view name,
                     Edit&& edit) {
    if (key.empty() || !validText(key) || key.find(']') != std::string_view::npos) {
        return makeError("invalid registry key name");
    }
    if (!validName(name)) {
        return makeError("invalid registry value name");
    }
    if (auto made = createFolders(file.parent_path()); !made) {
        return made;
    }
    // The hive itself is replaced by rename, so the lock lives in a file of its own.
    Fd lock(::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) {
        return makeError("cannot lock " + file.string() + ": " + std::strerror(errno));
    }
    std::string content;
    std::error_code ec;
    if (fs::exists(file, ec)) {
        auto read = readFile(file);
        if (!read) {
            return makeError("cannot read " + file.string());
        }
        content = std::move(*read);
    }
    std::vector<Line> lines = parse(content);
    if (!edit(lines)) {
        return {};
    }
    std::string out;
    for (const Line& line : lines) {
        out += line.text;
        out += '\n';
    }
    return writeAtomically(file, out);
}

} // namespace

fs::path registryHivePath(RegistryRoot root) {
    const char* moved = std::getenv(kRegistryRootVariable);
    if (moved != nullptr && moved[0] != '\0') {
        return fs::path(moved) / (root == RegistryRoot::Machine ? "machine" : "user") /
               "registry.ini";
    }
    if (root == RegistryRoot::Machine) {
        return "/etc/zenku/registry.ini";
    }
    fs::path config = userConfigHome();
    return config.empty() ? fs::path() : config / "zenku" / "registry.ini";
}

std::optional<RegistryValue> RegistryHive::read(std::string_view key, std::string_view name) const {
    auto content = readFile(file_);
    if (!content) {
        return std::nullopt;
    }
    std::vector<Line> lines = parse(*content);
    Location where = locate(lines, key, name);
    if (where.valueLine == std::string::npos) {
        return std::nullopt;
    }
    return decodeValue(lines[where.valueLine].rawValue());
}

Result<void> RegistryHive::write(std::string_view key, std::string_view name,
                                 const RegistryValue& value) {
    if (value.type != RegistryType::Dword && !validText(value.text)) {
        return makeError("registry value text holds a line break or NUL");
    }
    std::string line = std::string(name) + "=" + encodeValue(value);
    return rewrite(file_, key, name, [&](std::vector<Line>& lines) {
        Location where = locate(lines, key, name);
        if (where.valueLine != std::string::npos) {
            lines[where.valueLine].text = line;
        } else if (where.keyLine != std::string::npos) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(where.insertAt),
                         Line{Line::Kind::Value, line});
        } else {
            lines.push_back(Line{Line::Kind::Key, "[" + std::string(key) + "]"});
            lines.push_back(Line{Line::Kind::Value, line});
        }
        return true;
    });
}

Result<void> RegistryHive::remove(std::string_view key, std::string_view name) {
    std::error_code ec;
    if (!fs::exists(file_, ec)) {
        return {};
    }
    return rewrite(file_, key, name, [&](std::vector<Line>& lines) {
        Location where = locate(lines, key, name);
        if (where.valueLine == std::string::npos) {
            return false;
        }
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(where.valueLine));
        return true;
    });
}

} // namespace glyphor::platform
