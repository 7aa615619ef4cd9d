// DORezorUrad: the privileged helper of the server, installed set-user-id root. Any local user
// who may execute it can call it, so it trusts nothing it is given: it starts from a cleared
// environment, accepts only the four calls below with strictly checked arguments, and does
// exactly what the call asks.
//
//   DORezorUrad -pam                            user id and password lines on standard input;
//                                               prints "... authenticated" only on success
//   DORezorUrad resetSCSI                       SCSI bus reset of the first CD drive
//   DORezorUrad prepareDevice <dev> <uid>       gives a CD/DVD device node under /dev to uid
//   DORezorUrad setScheduler <pid> RR <prio>    round-robin real-time scheduling at the one
//                                               priority granted, for a child of the caller
//
// Every refusal is one line on standard error and exit status 1.
//
// Standalone on purpose: it links nothing of the server but libpam.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <scsi/sg.h>
#include <security/pam_appl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const char* const pamService = "ZEDavuzov";
// Enough for the image program to keep ahead of the writing program, low enough that the
// kernel's own real-time threads still run before it. The server asks for this value.
const unsigned schedulerPriority = 10;
const unsigned failureDelayMicroseconds = 2000000;

[[noreturn]] void refuse(const std::string& reason)
{
    fprintf(stderr, "DORezorUrad: %s\n", reason.c_str());
    exit(1);
}

// The process starts as the caller left it: make sure the three standard streams exist (so no
// file opened later becomes one of them), nothing else is inherited, and no variable of the
// caller can steer a library.
void sanitize()
{
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            _exit(1);
    if (close_range(3, ~0U, 0) != 0) {
        long max = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd)
            close(static_cast<int>(fd));
    }
    clearenv();
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    umask(077);
}

// Digits only, no sign, no leading blanks, within [min, max].
bool parseNumber(const char* text, unsigned long long min, unsigned long long max, unsigned long long& value)
{
    if (*text == '\0' || strlen(text) > 10)
        return false;
    value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<unsigned long long>(*p - '0');
    }
    return value >= min && value <= max;
}

// ---- -pam ----------------------------------------------------------------------------------

// One line of standard input without its line feed; false when it is too long or missing.
bool readLine(std::string& line, size_t maxLength)
{
    line.clear();
    char c;
    while (true) {
        ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        if (line.size() >= maxLength)
            return false;
        line.push_back(c);
    }
}

bool validUserId(const std::string& user)
{
    if (user.empty() || user.size() > 64 || user[0] == '-')
        return false;
    for (unsigned char c : user)
        if (c <= ' ' || c >= 0x7f || c == ':' || c == '/')
            return false;
    return true;
}

struct Credentials {
    const std::string* user;
    const std::string* password;
};

// Answers the password prompt (and a user prompt, should a module ask again); module
// messages are not passed on, so nothing but our own line can claim success.
int converse(int count, const pam_message** messages, pam_response** responses, void* data)
{
    const Credentials* credentials = static_cast<const Credentials*>(data);
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    pam_response* answers = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!answers)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const std::string* text = nullptr;
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF)
            text = credentials->password;
        else if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON)
            text = credentials->user;
        if (text) {
            answers[i].resp = strdup(text->c_str());
            if (!answers[i].resp) {
                for (int j = 0; j < i; ++j)
                    if (answers[j].resp) {
                        explicit_bzero(answers[j].resp, strlen(answers[j].resp));
                        free(answers[j].resp);
                    }
                free(answers);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

int checkPam()
{
    std::string user;
    std::string password;
    if (!readLine(user, 256) || !validUserId(user))
        refuse("-pam: invalid user id");
    if (!readLine(password, 1024)) {
        explicit_bzero(password.data(), password.size());
        refuse("-pam: missing or overlong password");
    }
    Credentials credentials { &user, &password };
    pam_conv conversation { converse, &credentials };
    pam_handle_t* handle = nullptr;
    int status = pam_start(pamService, user.c_str(), &conversation, &handle);
    bool delayed = false;
    if (status == PAM_SUCCESS)
        // Guessing passwords through the helper costs time: libpam waits this long (or what a
        // module asks for, if longer) before it reports a failed authentication.
        delayed = pam_fail_delay(handle, failureDelayMicroseconds) == PAM_SUCCESS;
    if (status == PAM_SUCCESS)
        status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // libpam waits only there: a failed account check after a right password waits here, or a
    // quick "denied" would tell that the password was right.
    bool waited = delayed && status != PAM_SUCCESS;
    if (status == PAM_SUCCESS)
        status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (handle)
        pam_end(handle, status);
    explicit_bzero(password.data(), password.size());
    if (status != PAM_SUCCESS) {
        if (!waited)
            usleep(failureDelayMicroseconds);
        printf("PAM: access denied for %s (code %d)\n", user.c_str(), status);
        return 1;
    }
    printf("PAM: %s authenticated\n", user.c_str());
    return 0;
}

// ---- device nodes -------------------------------------------------------------------------

// The kernel's own view of the node, by device number: a SCSI CD drive, the SCSI generic node
// of a CD/DVD (or WORM) drive, or an IDE drive whose media is "cdrom".
bool isOpticalDrive(const struct stat& info)
{
    unsigned major = ::major(info.st_rdev);
    unsigned minor = ::minor(info.st_rdev);
    if (S_ISBLK(info.st_mode) && major == 11)
        return true;
    char path[96];
    char text[32] = {};
    if (S_ISCHR(info.st_mode) && major == 21) {
        snprintf(path, sizeof path, "/sys/dev/char/%u:%u/device/type", major, minor);
    } else if (S_ISBLK(info.st_mode)) {
        snprintf(path, sizeof path, "/sys/dev/block/%u:%u/device/media", major, minor);
    } else {
        return false;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    std::string value(text, static_cast<size_t>(n));
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
        value.pop_back();
    return S_ISCHR(info.st_mode) ? (value == "5" || value == "4") : value == "cdrom";
}

// "/dev/" followed by plain components: no "." or "..", no empty component, a modest alphabet.
bool validDevicePath(const std::string& path)
{
    if (path.size() > 128 || path.compare(0, 5, "/dev/") != 0)
        return false;
    size_t start = 5;
    while (true) {
        size_t end = path.find('/', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        for (unsigned char c : part)
            if (!isalnum(c) && c != '_' && c != '-' && c != '.' && c != '+')
                return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// Opens the node itself and checks it is a drive; O_PATH touches no hardware. The path (already
// checked to be "/dev/" and plain components) is walked one component at a time from /dev, so
// that no link anywhere on the way, a planted directory link included, can lead out of /dev.
int openDriveNode(const std::string& path, const char* call)
{
    int fd = open("/dev", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        refuse(std::string(call) + ": cannot open /dev: " + strerror(errno));
    struct stat info;
    for (size_t start = 5; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        int next = openat(fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            refuse(std::string(call) + ": cannot open " + path + ": " + strerror(errno));
        close(fd);
        fd = next;
        if (fstat(fd, &info) != 0)
            refuse(std::string(call) + ": cannot open " + path + ": " + strerror(errno));
        if (S_ISLNK(info.st_mode))
            refuse(std::string(call) + ": " + path + " goes through a link");
        if (end < path.size() && !S_ISDIR(info.st_mode))
            refuse(std::string(call) + ": cannot open " + path + ": " + strerror(ENOTDIR));
        start = end + 1;
    }
    if (!(S_ISBLK(info.st_mode) || S_ISCHR(info.st_mode)))
        refuse(std::string(call) + ": " + path + " is not a device node");
    if (!isOpticalDrive(info))
        refuse(std::string(call) + ": " + path + " is not a CD/DVD drive");
    return fd;
}

int prepareDevice(const char* pathArg, const char* uidArg)
{
    unsigned long long uid;
    if (!parseNumber(uidArg, 0, 4294967294ULL, uid))
        refuse("prepareDevice: invalid user id");
    uid_t caller = getuid();
    if (caller != 0 && uid != caller)
        refuse("prepareDevice: a device can only be given to the calling user");
    std::string path = pathArg;
    if (!validDevicePath(path))
        refuse("prepareDevice: not a device path under /dev");
    int fd = openDriveNode(path, "prepareDevice");
    if (fchownat(fd, "", static_cast<uid_t>(uid), static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0)
        refuse("prepareDevice: cannot change the owner of " + path + ": " + strerror(errno));
    // The mode bits of exactly the node opened above, through its descriptor.
    struct stat info;
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (fstat(fd, &info) != 0 || chmod(self.c_str(), (info.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0)
        refuse("prepareDevice: cannot change the mode of " + path + ": " + strerror(errno));
    close(fd);
    printf("prepareDevice: %s given to user %llu\n", path.c_str(), uid);
    return 0;
}

// ---- resetSCSI ------------------------------------------------------------------------------

// The first SCSI CD drive (scd0, on current systems sr0); the reset goes through its SCSI
// generic node when the kernel has one, else through the drive node itself.
int resetScsi()
{
    std::string drive = access("/dev/scd0", F_OK) == 0 ? "/dev/scd0" : "/dev/sr0";
    int node = openDriveNode(drive, "resetSCSI");
    struct stat info;
    fstat(node, &info);
    close(node);
    if (!S_ISBLK(info.st_mode) || ::major(info.st_rdev) != 11)
        refuse("resetSCSI: " + drive + " is not a SCSI CD drive");
    std::string target = drive;
    char sysPath[96];
    snprintf(sysPath, sizeof sysPath, "/sys/dev/block/%u:%u/device/scsi_generic", ::major(info.st_rdev), ::minor(info.st_rdev));
    std::string generic;
    if (DIR* dir = opendir(sysPath)) {
        // The directory holds one entry: the name of the generic node ("sg0").
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 2 && name.compare(0, 2, "sg") == 0
                && name.find_first_not_of("0123456789", 2) == std::string::npos)
                generic = "/dev/" + name;
        }
        closedir(dir);
    }
    if (!generic.empty()) {
        int check = openDriveNode(generic, "resetSCSI");
        close(check);
        target = generic;
    }
    int fd = open(target.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fd = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        refuse("resetSCSI: cannot open " + target + ": " + strerror(errno));
    int what = SG_SCSI_RESET_BUS;
    if (ioctl(fd, SG_SCSI_RESET, &what) != 0)
        refuse("resetSCSI: bus reset through " + target + " failed: " + strerror(errno));
    close(fd);
    printf("resetSCSI: bus of %s reset through %s\n", drive.c_str(), target.c_str());
    return 0;
}

// ---- setScheduler ---------------------------------------------------------------------------

// Real and effective user id from /proc/<pid>/status, read through the process's directory.
bool processOwner(int procDir, unsigned long& realUid, unsigned long& effectiveUid)
{
    int fd = openat(procDir, "status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[4096];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char* line = strstr(text, "\nUid:");
    return line && sscanf(line + 5, "%lu %lu", &realUid, &effectiveUid) == 2;
}

// The parent's process id from /proc/<pid>/stat. The command name before it is in parentheses
// and may hold blanks and parentheses itself, so the fields are counted from the last ")".
bool processParent(int procDir, long& parent)
{
    int fd = openat(procDir, "stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char* end = strrchr(text, ')');
    char state;
    return end && sscanf(end + 1, " %c %ld", &state, &parent) == 2;
}

int setScheduler(const char* pidArg, const char* policy, const char* priorityArg)
{
    unsigned long long pid;
    unsigned long long priority;
    if (!parseNumber(pidArg, 2, 4194304, pid))
        refuse("setScheduler: invalid process id");
    if (strcmp(policy, "RR") != 0)
        refuse("setScheduler: only the policy RR is allowed");
    if (!parseNumber(priorityArg, schedulerPriority, schedulerPriority, priority))
        refuse("setScheduler: only priority " + std::to_string(schedulerPriority) + " is granted");
    std::string procPath = "/proc/" + std::to_string(pid);
    // Holding the directory keeps the answers about this one process: after it ends the
    // directory reads fail instead of describing a new process with the same number.
    int procDir = open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    unsigned long realUid;
    unsigned long effectiveUid;
    long parent;
    if (procDir < 0 || !processOwner(procDir, realUid, effectiveUid) || !processParent(procDir, parent))
        refuse("setScheduler: no process " + std::to_string(pid));
    // The caller may raise only a process it started itself. Until the caller has waited for
    // it, such a child keeps its number even after it ended, so the call cannot reach another.
    if (parent != static_cast<long>(getppid()))
        refuse("setScheduler: process " + std::to_string(pid) + " is not a child of the calling process");
    uid_t caller = getuid();
    if (caller != 0 && (realUid != caller || effectiveUid != caller))
        refuse("setScheduler: process " + std::to_string(pid) + " does not belong to the calling user");
    sched_param param {};
    param.sched_priority = static_cast<int>(schedulerPriority);
    if (sched_setscheduler(static_cast<pid_t>(pid), SCHED_RR, &param) != 0)
        refuse("setScheduler: checks passed, but process " + std::to_string(pid) + " cannot run RR at priority "
            + std::to_string(schedulerPriority) + ": " + strerror(errno));
    close(procDir);
    printf("setScheduler: process %llu runs RR at priority %u\n", pid, schedulerPriority);
    return 0;
}

}

int main(int argc, char** argv)
{
    sanitize();
    if (argc < 2)
        refuse("usage: DORezorUrad -pam | resetSCSI | prepareDevice <device> <uid> | setScheduler <pid> RR <priority>");
    std::string call = argv[1];
    if (call == "-pam") {
        if (argc != 2)
            refuse("-pam takes no arguments");
        return checkPam();
    }
    if (call == "resetSCSI") {
        if (argc != 2)
            refuse("resetSCSI takes no arguments");
        return resetScsi();
    }
    if (call == "prepareDevice") {
        if (argc != 4)
            refuse("usage: prepareDevice <device> <uid>");
        return prepareDevice(argv[2], argv[3]);
    }
    if (call == "setScheduler") {
        if (argc != 5)
            refuse("usage: setScheduler <pid> RR <priority>");
        return setScheduler(argv[2], argv[3], argv[4]);
    }
    refuse("unknown call");
}
