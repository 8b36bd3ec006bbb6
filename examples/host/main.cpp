// A minimal host program: opens the library on a pseudo-terminal that stands in for the
// serial-to-CAN converter, sends one message, shows the serial frame it became, decodes a
// return code and closes. Only the public header is used.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <zrccc/zrccc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Opens the master side of a new pseudo-terminal in raw mode and returns the slave's path.
int OpenConverterStandIn(char* slave_path, std::size_t capacity) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  if (ptsname_r(master, slave_path, capacity) != 0) return -1;
  termios tio{};
  if (tcgetattr(master, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
  }
  return master;
}

void PrintCode(ZURIvaDozidevidOvero& link, int is_api, std::uint32_t code) {
  zrccc_return_code_object texts{};
  link.ZRCCC_GetReturnCode(is_api, code, &texts);
  std::printf("code %u\n  thread %u: %s\n  kind   %u: %s\n  error  %u: %s\n  detail %u: %s\n", code,
              texts.thread_id, texts.thread_text, texts.exit_kind, texts.exit_text, texts.error_id,
              texts.error_text, texts.detail_id, texts.detail_text);
}

}  // namespace

int main() {
  char slave[128];
  int master = OpenConverterStandIn(slave, sizeof slave);
  if (master < 0) {
    std::perror("pseudo-terminal");
    return 1;
  }
  std::printf("converter stand-in on %s\n", slave);

  // The device to use; a program that takes it from ZRCCC_COM1 uses the default constructor.
  ZURIvaDozidevidOvero link(slave);
  unsigned char own_address = 0xAA;
  unsigned char filter = 0;
  std::uint32_t rc = link.ZRCCC_Open(nullptr, 115200, 16, 16, &own_address, &filter);
  if (rc != 0) {
    PrintCode(link, 1, rc);
    return 1;
  }
  std::printf("open: own address 0x%02X, receive filter 0x%02X\n", own_address, filter);

  zrccc_host_comms_object msg{};
  msg.command = 7;
  msg.subcommand = 1;
  msg.address = 0x26;
  msg.length = 4;
  const unsigned char payload[] = {0xDE, 0xAD, 0xBE, 0xEF};
  std::memcpy(msg.data, payload, sizeof payload);
  rc = link.ZRCCC_WriteMsgQueue(&msg, sizeof msg, 250);
  std::printf("write: command 7, subcommand 1, to 0x26, 4 data bytes -> %u\n", rc);

  // The converter side sees one serial frame per CAN frame.
  unsigned char wire[64];
  pollfd pfd{master, POLLIN, 0};
  ssize_t n = 0;
  if (poll(&pfd, 1, 1000) > 0) n = read(master, wire, sizeof wire);
  std::printf("on the wire (%zd bytes):", n);
  for (ssize_t i = 0; i < n; ++i) std::printf(" %02X", wire[i]);
  std::printf("\n");

  zrccc_host_comms_object in{};
  rc = link.ZRCCC_ReadMsgQueue(&in, 50);
  std::printf("read with nothing sent to us -> %u (time-out)\n", rc);

  std::printf("decoding the code a missing device gives (200002):\n");
  PrintCode(link, 1, 200002);

  rc = link.ZRCCC_Close();
  std::printf("close -> %u\n", rc);
  close(master);
  return rc == 0 ? 0 : 1;
}
