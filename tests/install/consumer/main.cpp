// A program outside the tree, built against the installed package only.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zrccc/zrccc.h>

#include <cstdio>

// Prints the failed condition with its file and line and ends main with status 1; the do-while
// makes each use a single statement.
#define EXPECT(cond)                                                          \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                               \
    }                                                                         \
  } while (0)

int main() {
  // A pseudo-terminal stands in for the device: the library opens the slave named by ptsname_r,
  // and master stays open until after Close.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
  char slave[128];
  EXPECT(ptsname_r(master, slave, sizeof slave) == 0);

  unsigned char own = 0x55, filter = 0;
  {
    ZURIvaDozidevidOvero missing("/nonexistent/zrccc-device");
    // A path with no device makes Open fail with 200002.
    EXPECT(missing.ZRCCC_Open(nullptr, 115200, 12, 12, &own, &filter) == 200002u);
  }

  // The default constructor takes the device from ZRCCC_COM1.
  setenv("ZRCCC_COM1", slave, 1);
  ZURIvaDozidevidOvero link;
  EXPECT(link.ZRCCC_Open(nullptr, 115200, 12, 12, &own, &filter) == 0u);
  EXPECT(own == 0 && filter == 0xFF);
  zrccc_host_comms_object msg{};
  // Nothing is written to master, so the read gives 258 once 50 ms pass.
  EXPECT(link.ZRCCC_ReadMsgQueue(&msg, 50) == 258u);
  EXPECT(link.ZRCCC_Close() == 0u);
  close(master);
  std::printf("consumer: ok\n");
  return 0;
}
