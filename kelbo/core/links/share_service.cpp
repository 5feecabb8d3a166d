/*
 * Hands a text to the desktop's URL opener as a mailto address, and copies log files into a folder
 * that a folder opener then shows. shareFiles() works in a fixed order: choose the folder, create
 * it, copy each file through CopyInto(), and start the opener only after every copy succeeded. The
 * helpers report trouble by throwing CopyError; the public methods catch it and write its text to
 * the log.
 */
#include "kelbo/core/links/share_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "kelbo/core/links/url_opener.h"
#include "kelbo/core/logger/crash_log.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {
namespace {

// Files are copied in pieces of this size, so their length does not decide the memory used: 150
// KiB can go as 64, 64 and 22.
constexpr std::size_t kCopyChunk = 64 * 1024;

class CopyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string Errno(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Closes the descriptor it holds.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, the second time perhaps on a file opened
  // in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: the destructor then finds -1 and closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The file's name as the last piece of its path, with either separator. A name that would
// point outside the folder ("", ".", "..") is refused.
std::string FileNameOf(const std::string& path) {
  // Both separators count, although a backslash is an ordinary character in a Linux file name:
  // "a/b\c.log" gives "c.log". A path that ends in a separator gives an empty name.
  const auto cut = path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") {
    throw CopyError("no usable file name in \"" + path + "\"");
  }
  return name;
}

bool IsDirectory(const std::string& path) {
  // stat() follows links, so a link to a folder counts as a folder; a path that cannot be examined
  // counts as none.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void WriteAll(int fd, const char* data, std::size_t size, const std::string& target) {
  while (size > 0) {
    // write() may take fewer bytes than offered, so the loop moves on by what was taken until
    // nothing is left.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A signal arrived before any byte was written; the same bytes are tried again.
      if (errno == EINTR) continue;
      throw CopyError(Errno("cannot write " + target, errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Copies `source` to folder/name through a private temporary file that is then renamed over
// the name: whatever stands there (a file, or a link planted to redirect the write) is
// replaced, never written through.
void CopyInto(const std::string& source, const std::string& folder, const std::string& name) {
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw CopyError(Errno("cannot read " + source, errno));
  struct stat st {};
  // Asks about the open descriptor rather than the path, so the answer concerns the very file that
  // is read below. A folder can be opened for reading too, hence the check of the type.
  if (::fstat(in.get(), &st) != 0) throw CopyError(Errno("cannot read " + source, errno));
  if (!S_ISREG(st.st_mode)) throw CopyError("cannot read " + source + ": not a regular file");

  const std::string target = folder + "/" + name;
  // The temporary file lies in the target folder because rename() cannot cross file systems.
  // mkostemp() replaces the six X in place, so `temp` then holds the real name that the rename and
  // the clean-up need.
  std::string temp = folder + "/." + name + ".XXXXXX";
  Fd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) throw CopyError(Errno("cannot create a file in " + folder, errno));
  try {
    std::string buffer(kCopyChunk, '\0');
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw CopyError(Errno("cannot read " + source, errno));
      }
      if (n == 0) break;
      WriteAll(out.get(), buffer.data(), static_cast<std::size_t>(n), target);
    }
    // Some file systems report a failed write only at close, so its answer is checked before the
    // rename. Releasing first keeps the destructor from closing the number again.
    if (::close(out.release()) != 0) throw CopyError(Errno("cannot write " + target, errno));
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      throw CopyError(Errno("cannot replace " + target, errno));
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

// The characters that encodeURIComponent leaves as they are.
bool IsUnreserved(unsigned char c) {
  // strchr() also finds the string's terminating zero, so a zero byte would pass as unreserved;
  // callers must test for it first, as mailtoWithBody() does.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("-_.!~*'()", c) != nullptr;
}

}  // namespace

// Works on bytes, not characters: "é" is C3 A9 in UTF-8 and becomes "%C3%A9", each byte split into
// its high and low four bits.
std::string mailtoWithBody(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "mailto:?body=";
  for (unsigned char c : text) {
    if (c != 0 && IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

ShareService::ShareService() : ShareService(&toolkit::runProcess) {}

ShareService::ShareService(ProcessRunner runner) : runner_(std::move(runner)) {}

toolkit::Future<void> ShareService::share(std::string text, std::optional<ShareOrigin> /*origin*/) {
  try {
    // The desktop's share facility is a new mail message; its answer is not used.
    co_await UrlOpener::instance()->launch(mailtoWithBody(text), UrlLaunchMode::platformDefault);
  } catch (...) {
    // Only an exception is logged; a launch answered with false leaves no line.
    core::CrashLog::write("share failed: " + toolkit::describeError(std::current_exception()));
  }
}

toolkit::Future<bool> ShareService::shareFiles(std::vector<std::string> paths) {
  // The copy lives in the coroutine, so the runner outlasts the service object if that goes away
  // during the wait.
  auto runner = runner_;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    core::CrashLog::write("shareFiles: HOME unset — cannot place the logs");
    co_return false;
  }
  const std::string homeDir = home;
  const std::string desktop = homeDir + "/Desktop";
  const std::string base = IsDirectory(desktop) ? desktop : homeDir;
  const std::string folder = base + "/" + kLogFolderName;
  try {
    // With an error code the call does not throw for a file system error, and a folder that
    // already exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw CopyError("cannot create " + folder + ": " + ec.message());
    if (!IsDirectory(folder)) throw CopyError("cannot create " + folder + ": not a directory");

    int copied = 0;
    // The first failure leaves the loop: earlier copies stay and later files are not tried. Of two
    // files with the same last name, the later replaces the earlier and both are counted.
    for (const auto& path : paths) {
      CopyInto(path, folder, FileNameOf(path));
      ++copied;
    }
    // Only an empty list gets here with zero, since a failed copy throws.
    if (copied == 0) {
      core::CrashLog::write("shareFiles: nothing to copy");
      co_return false;
    }
    core::CrashLog::write("shareFiles: copied " + std::to_string(copied) + " log(s) to " + folder);
    std::vector<std::string> argv;
    argv.emplace_back(kFolderOpener);
    argv.push_back(folder);
    // Waits for the opener's exit; a status other than zero is logged and changes nothing else.
    const toolkit::ProcessResult result = co_await runner(std::move(argv));
    core::CrashLog::write(std::string("shareFiles: ") + kFolderOpener +
                          " exit=" + std::to_string(result.exitStatus) + " for " + folder);
  } catch (...) {
    // A runner that throws ends here too, under the same wording, with the copies already in
    // place.
    core::CrashLog::write("shareFiles: copying the logs failed: " +
                          toolkit::describeError(std::current_exception()));
  }
  // No share sheet exists here: the copies wait on the desktop for the user.
  co_return false;
}

}  // namespace kelbo::app
