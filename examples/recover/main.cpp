// A host program that keeps its link working through failures: it reads, and when a report
// says a thread of the library has ended (or a read says the watchdog has), it closes the link
// and opens it again, waiting a little longer after each failed try. Every failure the library
// reports ends this way: a converter unplugged, a host that stopped reading for a second, a
// node that never answers transfers. A USB converter plugged back in keeps its stable name
// (/dev/serial/by-id/...), so the same path works again; `zrccc sim --link PATH` plays that.
// Only the public header is used.
//
// Usage: zrccc_example_recover DEVICE [SECONDS]   (until Ctrl-C without SECONDS)
#include <zrccc/zrccc.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

volatile std::sig_atomic_t interrupted = 0;

void OnInterrupt(int) {
  interrupted = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DEVICE [SECONDS]\n", argv[0]);
    return 2;
  }
  const char* device = argv[1];
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 1'000'000);
  std::signal(SIGINT, OnInterrupt);

  ZURIvaDozidevidOvero link(device);
  bool open = false;
  bool was_open = false;
  int retry_ms = 100;
  while (interrupted == 0 && std::chrono::steady_clock::now() < end) {
    if (!open) {
      unsigned char own_address = 0;
      unsigned char filter = 0;
      const std::uint32_t rc = link.ZRCCC_Open(nullptr, 115200, 16, 64, &own_address, &filter);
      if (rc != 0) {  // for example 200,002 while the converter is unplugged
        std::this_thread::sleep_for(std::chrono::milliseconds(retry_ms));
        retry_ms = std::min(retry_ms * 2, 2000);
        continue;
      }
      std::printf("open%s on %s\n", was_open ? " again" : "", device);
      open = was_open = true;
      retry_ms = 100;
      std::fflush(stdout);
    }

    zrccc_host_comms_object m{};
    const std::uint32_t rc = link.ZRCCC_ReadMsgQueue(&m, 100);
    if (rc == 258) continue;  // nothing arrived
    if (rc == 0 && m.code == 0) {
      std::printf("from 0x%02X cmd 0x%02X sub 0x%02X len %u\n", m.address, m.command, m.subcommand,
                  static_cast<unsigned>(m.length));
    } else if (rc == 0 && m.code / 1000000000u == 0) {
      // Kind 0: one transfer failed (code 5xx,xxx,xxx or 6xx,xxx,xxx); the link goes on.
      std::printf("a transfer failed: code %u\n", m.code);
    } else {
      // Any other kind: a thread of the library has ended. A non-zero read: the watchdog has.
      std::printf("link no longer works (code %u): closing and opening again\n",
                  rc != 0 ? rc : m.code);
      link.ZRCCC_Close();
      open = false;
    }
    std::fflush(stdout);
  }
  if (open) link.ZRCCC_Close();
  return 0;
}
