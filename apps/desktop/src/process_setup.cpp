// What the process sets up before main runs, linked into every program that
// runs the desktop start-up: SIGPIPE ignored, closed standard streams
// reopened on /dev/null, freed memory given back promptly, a one-line report and abort when memory runs out,
// and the information property list the executable carries.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/memory.hpp"

namespace {

__attribute__((constructor)) void prepare_process() {
  vantorel::return_freed_memory_promptly();
  // A write to a closed pipe or socket then fails with EPIPE instead of killing us.
  ::signal(SIGPIPE, SIG_IGN);
  // A closed 0, 1 or 2 would be handed out again by the next open(): keep them taken.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", O_RDWR);
      if (opened != fd) std::abort();
    }
  }
}

[[noreturn]] void allocation_failed(std::size_t bytes) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, "memory allocation of %zu bytes failed\n", bytes);
  if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(n));
  std::abort();
}

void* allocate(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  for (;;) {
    if (void* p = std::malloc(bytes)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) allocation_failed(bytes);
    h();
  }
}

void* allocate_aligned(std::size_t bytes, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  const std::size_t rounded = bytes == 0 ? a : (bytes + a - 1) / a * a;
  if (rounded < bytes) allocation_failed(bytes);
  for (;;) {
    if (void* p = std::aligned_alloc(a, rounded)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) allocation_failed(bytes);
    h();
  }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
// The nothrow forms keep their promise to return null.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// Apple's information property list: the __info_plist section of __TEXT on
// macOS, an ELF section of that name elsewhere.
#if defined(__APPLE__)
#define VANTOREL_PLIST_SECTION "__TEXT,__info_plist"
#else
#define VANTOREL_PLIST_SECTION "__info_plist"
#endif
extern "C" __attribute__((used, section(VANTOREL_PLIST_SECTION))) const char vantorel_info_plist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>CFBundleName</key>\n"
    "\t<string>Vantorel</string>\n"
    "\t<key>CFBundleShortVersionString</key>\n"
    "\t<string>1.0.0</string>\n"
    "\t<key>CFBundleVersion</key>\n"
    "\t<string>1.0.0</string>\n"
    "</dict>\n"
    "</plist>\n";
