// qzdd: copy, hash, compare, sync, wipe and image data in the manner of dd.
//
// The front end: registers the program with the platform, sets up logging,
// turns the operands into one job options record, hands it to the copy
// engine and turns the job's result into the exit status. Everything runs on
// the main thread except the signal callback, which the platform runs on its
// signal thread.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "args.h"
#include "libblock/block.h"
#include "libblock/drivers.h"
#include "libdd/dd.h"
#include "libpal/comm/version.h"
#include "libpal/tframe/app.h"
#include "libpal/string/url.h"
#include "libqzcli/qz_conf.h"
#include "liblog/log2.h"
#include "liblog/log_ini.h"

namespace {

constexpr const char* kTag = "qzdd";

// The running job, for the signal callback. Guarded so that teardown never
// frees a context the callback is using.
std::mutex g_job_mutex;
dd_ctx* g_job = nullptr;  // guarded by g_job_mutex

int dd_signal_callback(int sig) {
    std::lock_guard lock(g_job_mutex);
    switch (sig) {
        case SIGUSR1:
            if (g_job) dd_print_result(g_job, 0);
            return 0;
        case SIGINT:
        case SIGQUIT:
        case SIGTERM:
            if (!g_job) return -1;  // nothing to stop yet: the usual effect
            dd_stop(g_job);
            return 0;
        default:
            return -1;
    }
}

std::string exe_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The command line for the log: operand values are names that may carry a
// password or a key, so each value is shown masked.
std::string masked_cmdline(int argc, char** argv) {
    std::string line;
    char shown[URL_BUF_SIZE];
    for (int i = 0; i < argc; ++i) {
        std::string_view a(argv[i]);
        if (i) line += ' ';
        auto eq = a.find('=');
        if (i == 0 || eq == std::string_view::npos) {
            line += a;
            continue;
        }
        line.append(a.substr(0, eq + 1)).append(url_mask_secrets(a.substr(eq + 1), shown));
    }
    return line;
}

void set_log(int code, const char* text) { (void)log2_ioctl(nullptr, code, text, std::strlen(text)); }

// Wires the client settings into the block layer's name handling.
void setup_block_layer() {
    bd_name_hooks hooks;
    hooks.expand = [](std::span<char> name, vperror* errp) { return qz_conf_expand_name(name, errp); };
    hooks.add_timeouts = [](std::span<char> name) { return qz_conf_add_timeouts(name); };
    hooks.locate = [] { (void)qz_conf_locate(); };
    bd_set_name_hooks(hooks);
    bd_install_drivers();
    (void)bd_init();
}

}  // namespace

int main(int argc, char** argv) {
    // A write past the file size limit (ulimit -f) fails with EFBIG and is
    // reported as a write error, instead of the signal killing the process
    // without a summary.
    std::signal(SIGXFSZ, SIG_IGN);
    app_info info;
    info.name = "qzdd";
    info.version = QZ_VERSION;
    info.version_num = QZ_VERSION_NUM;
    info.build_date = QZ_BUILD_DATE;
    info.desc = "convert and copy a file [static]";
    info.notice = "Byte-exact copies of disks, images and remote files";
    info.signal_cb = dd_signal_callback;
    (void)app_register(info);
    (void)app_init(argc, argv);

    const std::string ini = exe_dir() + "/qzdd.ini";
    set_log(LOG2_SET_LEVEL_NAME, "dbg");
    set_log(LOG2_SET_FLAGS_STR, "time|tid|func");
    // The settings file is optional: without it the defaults stand.
    if (access(ini.c_str(), R_OK) == 0) (void)log2_init_imp("ini_file", ini.c_str(), nullptr);
    const char* sh_dbg = std::getenv("QZ_SH_DBG");
    set_log(LOG2_SET_SHELL_LEVEL_NAME, sh_dbg && std::atoi(sh_dbg) != 0 ? "dbg" : "err");
    (void)log2_set_level_from_env(nullptr);
    LOGD(kTag, "cmd=[%s]\n", masked_cmdline(argc, argv).c_str());
    LOGD(kTag, "ver=[%s] date=[%s]\n", QZ_VERSION, QZ_BUILD_DATE);

    dd_opt opt;
    opt.command_line = masked_cmdline(argc, argv);
    int result = 1;
    const std::span<char* const> operands(argv + 1, static_cast<std::size_t>(argc - 1));
    const args_result parsed = dd_parse_args(operands, opt, stdout, stderr);
    // The options hold their own copies now: the secrets leave the argument
    // memory that other users can read for the whole run.
    dd_scrub_args(operands);
    switch (parsed) {
        case args_result::version:
            result = 0;
            break;
        case args_result::usage:
            result = 1;
            break;
        case args_result::ok: {
            if (!dd_check_names(opt, stderr)) {
                result = 1;
                break;
            }
            setup_block_layer();
            dd_ctx* job = dd_open();
            if (!job) LOGC(kTag, "dd_open error\n");
            {
                std::lock_guard lock(g_job_mutex);
                g_job = job;
            }
            result = dd_work(job, &opt);
            if (result == 0) result = dd_wait_stop(job);
            {
                std::lock_guard lock(g_job_mutex);
                g_job = nullptr;
            }
            dd_close(job);
            bd_exit();
            break;
        }
    }
    LOGD(kTag, "<== ret=%d\n", result);
    log2_close(nullptr);
    app_release();
    return result;
}
