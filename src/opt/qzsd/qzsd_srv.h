// The qzsd server: serves the files below one root folder to qzdd clients
// over the frames of libqzsd/qzsd_proto.h.
//
// One `srv_session` per connection, each on its own thread; sessions share
// only the read-only `srv_conf` and the log. Every request is untrusted: the
// frame, every attribute and every path is checked before use, and a path
// is opened with openat2(RESOLVE_BENEATH) below the root's descriptor, so
// no name ("..", absolute, a symbolic link) reaches outside the root.
//
// A session ends when the client says goodbye, closes the connection, sends
// a frame that is not one of ours, or stops in the middle of a frame longer
// than the read time limit; the server's stop word ends it between frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libpack/zcomp.h"
#include "libqzsd/qzsd_proto.h"

struct net_conn;

// Largest request the server takes: the attribute length limit. A longer
// announcement drops the client before anything is allocated.
inline constexpr uint32_t SRV_MAX_REQUEST = QZSD_ATTR_MAX;
// Largest read a client may ask for in one request, and the largest plain
// length a write may announce (its data decompress into a buffer of that
// length).
inline constexpr int32_t SRV_MAX_READ = 8 << 20;
inline constexpr int32_t SRV_MAX_WRITE = 8 << 20;

struct srv_log {
    std::mutex mu;
    FILE* out = stderr;  // GUARDED_BY(mu)
    int level = 1;       // 0 error, 1 info, 2 debug
    void print(int lvl, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
};

struct srv_conf {
    int root_fd = -1;       // O_PATH descriptor of the served folder
    std::string root;
    bool need_login = false;
    // Transfer packings a client may agree on, by compressor name; empty:
    // every compressor of libpack. "none" is always taken.
    std::vector<std::string> packs;
    std::map<std::string, std::string, std::less<>> users;  // user -> password
    std::string version = "1.7.7.0";
    int read_timeout_ms = 15000;
    srv_log* log = nullptr;
};

// One parsed request: the command and the root's children.
struct srv_request {
    uint8_t cmd = 0;
    std::span<const uint8_t> body;  // the root's value
};

// Checks a frame head: magic and root header. The body length to read
// (padded root length - 4), or -1 with the reason in *why.
[[nodiscard]] int64_t srv_check_head(const uint8_t head[QZSD_HEAD_SIZE], const char** why);

// Answers the first request of a client the server has no room for with
// the error code and message (reading that request first, within the
// connection's read time limit, so the client finds the answer where it
// waits for its reply). The caller closes the connection.
void srv_refuse(net_conn* conn, int32_t code, std::string_view msg);

class srv_session {
public:
    srv_session(const srv_conf& conf, std::string peer);
    srv_session(const srv_session&) = delete;
    srv_session& operator=(const srv_session&) = delete;
    ~srv_session();

    // Serves one connection until it ends.
    void run(net_conn* conn, const std::atomic<bool>& stop);

    // Handles one request and builds the reply in reply(). False when no
    // reply is due (exit).
    bool handle(const srv_request& req);
    [[nodiscard]] std::span<const uint8_t> reply() const { return out_.data(); }
    // The reply as a frame answering command cmd (built in place).
    [[nodiscard]] std::span<const uint8_t> reply_frame(uint8_t cmd) { return out_.frame(cmd, proto()); }
    [[nodiscard]] uint8_t proto() const;

    uint64_t bytes_in = 0;   // file bytes received from the client
    uint64_t bytes_out = 0;  // file bytes sent to the client
    uint64_t wire_in = 0;    // "data" bytes of writes as they came (compressed by the agreed pack)
    uint64_t wire_out = 0;   // "data" bytes of read replies as they went
    std::atomic<uint64_t> bytes_local{0};  // bytes the server read or wrote for jobs run on its side
                                           // (pool threads of the engines add to it)

private:
    // Jobs run here on the client's behalf keep their state per handle
    // between the set-up request and the calculation requests.
    struct job_state;
    struct open_file {
        int fd = -1;
        int64_t pos = 0;
        std::shared_ptr<job_state> jobs;
    };

    void answer(int32_t err, std::string_view msg);
    void fail_errno(int saved_errno, std::string_view what);
    open_file* file_of(const uint8_t* fd_attr);
    int open_beneath(std::string_view path, int oflag);

    void cmd_init1(const uint8_t** s);
    void cmd_init2(const uint8_t** s);
    void cmd_init3(const uint8_t** s);
    void cmd_info();
    void cmd_open(const uint8_t** s);
    void cmd_close(const uint8_t** s);
    void cmd_read(const uint8_t** s, bool positioned);
    void cmd_write(const uint8_t** s, bool positioned);
    void cmd_seek(const uint8_t** s);
    void cmd_set_size(const uint8_t** s);
    void cmd_get_info(const uint8_t** s);
    void cmd_fsync(const uint8_t** s);
    void cmd_ioctl(const uint8_t** s);
    void cmd_ioctl2(const uint8_t** s);
    void cmd_pwritex(const uint8_t** s);

    void ioctl2_job(open_file* f, int64_t id, int32_t code, std::string_view arg, size_t olen);

    const srv_conf& conf_;
    std::string peer_;
    bool logged_in_ = false;
    std::string user_;
    std::string challenge_;
    std::map<int64_t, open_file> files_;
    int64_t next_fd_ = 1;
    msgbuf out_;
    std::vector<uint8_t> io_;  // transfer buffer
    zcomp pack_;               // the transfer compressor the client agreed on ("none" until then)
};
