// Peer tools as oracles for the digest tests: writes data to a temporary
// file, runs "<tool> <file>" and returns the first word it prints.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace pal_test {

class tool_oracle {
public:
    explicit tool_oracle(std::span<const uint8_t> data) {
        char tmpl[] = "/tmp/qz_hash_test_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) return;
        path_ = tmpl;
        ok_ = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        close(fd);
    }
    ~tool_oracle() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    tool_oracle(const tool_oracle&) = delete;
    tool_oracle& operator=(const tool_oracle&) = delete;

    bool ok() const { return ok_; }
    std::string run(const std::string& tool) const {
        std::string cmd = tool + " " + path_ + " 2>/dev/null";
        std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
        if (!p) return "popen failed";
        char buf[512] = {};
        if (!fgets(buf, sizeof buf, p.get())) return "no output from " + tool;
        std::string line = buf;
        return line.substr(0, line.find_first_of(" \t\n"));
    }

private:
    std::string path_;
    bool ok_ = false;
};

}  // namespace pal_test
