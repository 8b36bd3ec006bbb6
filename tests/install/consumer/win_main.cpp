// A Windows host program outside the tree, built against the installed package only, as C++11.
// Run under wine by check_install_windows.sh: ZRCCC_COM1 names the COM port on which the
// Linux converter simulator plays the converter; the simulator takes commands at
// ZRCCC_SIM_INPUT and writes every bus frame to ZRCCC_SIM_OUTPUT.
#include <windows.h>
#include <zrccc/zrccc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#define EXPECT(cond)                                                          \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                               \
    }                                                                         \
  } while (0)

namespace {

std::string Environment(const char* name) {
  char value[MAX_PATH];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value) : std::string();
}

std::size_t SimLines(const std::string& text) {
  std::ifstream in(Environment("ZRCCC_SIM_OUTPUT").c_str());
  std::size_t n = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

bool WaitForSimLines(const std::string& text, std::size_t count) {
  for (int i = 0; i < 500; ++i) {
    if (SimLines(text) >= count) return true;
    Sleep(10);
  }
  return false;
}

bool SimCommand(const std::string& line) {
  const std::size_t answered = SimLines("ok");
  HANDLE h = CreateFileA(Environment("ZRCCC_SIM_INPUT").c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::string text = line + "\n";
  DWORD n = 0;
  const BOOL written = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, NULL);
  CloseHandle(h);
  return written && WaitForSimLines("ok", answered + 1);
}

zrccc_host_comms_object Message(unsigned char command, unsigned char subcommand, unsigned char to,
                                unsigned short length, unsigned char first) {
  zrccc_host_comms_object m;
  std::memset(&m, 0, sizeof m);
  m.command = command;
  m.subcommand = subcommand;
  m.address = to;
  m.length = length;
  for (unsigned short i = 0; i < length; ++i) m.data[i] = static_cast<unsigned char>(first + i);
  return m;
}

}  // namespace

int main() {
  const std::string port = Environment("ZRCCC_COM1");
  EXPECT(!port.empty());
  unsigned char own = 0x55, filter = 0;
  {
    ZURIvaDozidevidOvero missing("COM254");  // no such port
    EXPECT(missing.ZRCCC_Open(NULL, 115200, 12, 12, &own, &filter) == 200002u);
  }

  // The default constructor takes the port from ZRCCC_COM1, as the runner set it.
  ZURIvaDozidevidOvero link;
  EXPECT(link.ZRCCC_Open(NULL, 115200, 16, 16, &own, &filter) == 0u);
  EXPECT(own == 0 && filter == 0xFF);

  // A single frame to the responder comes back with the same bytes.
  zrccc_host_comms_object msg = Message(0x07, 0x01, 0x26, 3, 0xA0);
  EXPECT(link.ZRCCC_WriteMsgQueue(&msg, sizeof msg, 250) == 0u);
  zrccc_host_comms_object in;
  EXPECT(link.ZRCCC_ReadMsgQueue(&in, 5000) == 0u);
  EXPECT(in.code == 0 && in.address == 0x26 && in.command == 0x07 && in.subcommand == 0x01);
  EXPECT(in.length == 3 && in.data[0] == 0xA0 && in.data[2] == 0xA2);

  // A multipacket message from the bus: the request's header bytes, then 00 01 ... 11.
  msg = Message(0x21, 0x05, 0x90, 0, 0);
  EXPECT(link.ZRCCC_WriteMsgQueue(&msg, sizeof msg, 250) == 0u);
  EXPECT(link.ZRCCC_ReadMsgQueue(&in, 5000) == 0u);
  EXPECT(in.code == 0 && in.address == 0x90 && in.command == 0x21 && in.length == 18);
  for (unsigned i = 0; i < 18; ++i) EXPECT(in.data[i] == i);

  // A multipacket message to the bus: 30 bytes to 0x30, acknowledged at its end (32 bytes
  // with the header, 5 packets), with no report.
  msg = Message(0x33, 0x01, 0x30, 30, 0x10);
  EXPECT(link.ZRCCC_WriteMsgQueue(&msg, sizeof msg, 250) == 0u);
  EXPECT(WaitForSimLines("EC0030#13002005", 1));
  EXPECT(link.ZRCCC_ReadMsgQueue(&in, 300) == 258u);

  // A refused transfer comes back as a watchdog report, decoded to its texts.
  EXPECT(SimCommand("tp-receive abort"));
  msg = Message(0x33, 0x02, 0x30, 20, 0x40);
  EXPECT(link.ZRCCC_WriteMsgQueue(&msg, sizeof msg, 250) == 0u);
  EXPECT(link.ZRCCC_ReadMsgQueue(&in, 5000) == 0u);
  EXPECT(in.code == 501200001u);
  zrccc_return_code_object texts;
  EXPECT(link.ZRCCC_GetReturnCode(0, in.code, &texts) == 0u);
  EXPECT(std::strcmp(texts.detail_text, "Connection aborted by other side") == 0);
  std::printf("report %u: %s / %s / %s\n", static_cast<unsigned>(in.code), texts.thread_text,
              texts.error_text, texts.detail_text);

  EXPECT(link.ZRCCC_Close() == 0u);
  std::printf("consumer: ok\n");
  return 0;
}
