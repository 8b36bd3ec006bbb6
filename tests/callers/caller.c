/* A C99 host program on the C interface, run against the converter simulator started with
 * --tp-abort: a request and its answer, a multipacket message from a device, and a refused
 * transfer reported by the watchdog and decoded. The same source runs on Linux against the
 * installed package and on Windows against zrccc.dll.
 * Usage: caller [DEVICE]   (without DEVICE: the one ZRCCC_COM1 names) */
#include <stdio.h>
#include <string.h>
#include <zrccc/zrccc_c.h>

#define EXPECT(cond)                                                     \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      return 0;                                                          \
    }                                                                    \
  } while (0)

/* The simulator's nodes. */
enum { kResponder = 0x26, kTpReceiver = 0x30, kTpSender = 0x90 };
#if defined(_WIN32)
#define MISSING_DEVICE "COM254"
#else
#define MISSING_DEVICE "/nonexistent/zrccc-device"
#endif
/* Composite code: multipacket transmit thread (5), failure (error 12), aborted by the peer (1). */
#define REFUSED_TRANSFER 501200001u
#define TIMED_OUT 258u

/* The next message or report from `address`, skipping others (an address claim, say). */
static int NextFrom(zrccc_link* link, uint8_t address, zrccc_host_comms_object* out) {
  int tries;
  for (tries = 0; tries < 50; ++tries) {
    uint32_t status = zrccc_read(link, out, 100);
    if (status == TIMED_OUT) continue;
    if (status != 0) {
      fprintf(stderr, "read: %lu\n", (unsigned long)status);
      return 0;
    }
    if (out->address == address) return 1;
  }
  fprintf(stderr, "nothing from 0x%02X in 5 s\n", address);
  return 0;
}

static void Fill(zrccc_host_comms_object_long* m, uint8_t address, uint8_t command,
                 uint8_t subcommand, const uint8_t* data, uint16_t length) {
  memset(m, 0, sizeof *m);
  m->address = address;
  m->command = command;
  m->subcommand = subcommand;
  m->length = length;
  memcpy(m->data, data, length);
}

static int RequestAndAnswer(zrccc_link* link) {
  static const uint8_t kData[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  zrccc_host_comms_object request, answer;
  memset(&request, 0, sizeof request);
  request.address = kResponder;
  request.command = 7;
  request.subcommand = 1;
  request.length = sizeof kData;
  memcpy(request.data, kData, sizeof kData);
  EXPECT(zrccc_write(link, &request, sizeof request, 1000) == 0);
  EXPECT(NextFrom(link, kResponder, &answer));
  EXPECT(answer.code == 0);
  EXPECT(answer.command == 7 && answer.subcommand == 1);
  EXPECT(answer.length == sizeof kData && memcmp(answer.data, kData, sizeof kData) == 0);
  return 1;
}

static int MultipacketFromADevice(zrccc_link* link) {
  static const uint8_t kAsk = 1;
  zrccc_host_comms_object_long request;
  zrccc_host_comms_object answer;
  uint8_t i;
  /* The long form with a short length: both sizes are accepted. */
  Fill(&request, kTpSender, 7, 3, &kAsk, 1);
  EXPECT(zrccc_write(link, &request, sizeof request, 1000) == 0);
  EXPECT(NextFrom(link, kTpSender, &answer));
  EXPECT(answer.code == 0 && answer.command == 7 && answer.subcommand == 3);
  /* 20 bytes on the bus: the two header bytes and 18 data bytes 0, 1, ... 17. */
  EXPECT(answer.length == 18);
  for (i = 0; i < 18; ++i) EXPECT(answer.data[i] == i);
  return 1;
}

static int RefusedTransferReported(zrccc_link* link) {
  zrccc_host_comms_object_long message;
  zrccc_host_comms_object report;
  zrccc_return_code_object texts;
  uint8_t data[20];
  uint8_t i;
  for (i = 0; i < sizeof data; ++i) data[i] = (uint8_t)(0x40 + i);
  Fill(&message, kTpReceiver, 0x33, 2, data, sizeof data);
  EXPECT(zrccc_write(link, &message, sizeof message, 1000) == 0);
  EXPECT(NextFrom(link, kTpReceiver, &report));
  EXPECT(report.code == REFUSED_TRANSFER);
  memset(&texts, 0, sizeof texts);
  EXPECT(zrccc_get_return_code(0, report.code, &texts) == 0);
  EXPECT(texts.thread_id == 5);
  EXPECT(strcmp(texts.thread_text, "ISO11783 CAN Multipacket TRANSMIT thread") == 0);
  EXPECT(texts.error_id == 12);
  EXPECT(texts.detail_id == 1);
  EXPECT(strcmp(texts.detail_text, "Connection aborted by other side") == 0);
  return 1;
}

static int Refusals(void) {
  zrccc_host_comms_object message;
  uint8_t own = 0x55, filter = 0;
  zrccc_link* missing = zrccc_link_create(MISSING_DEVICE);
  memset(&message, 0, sizeof message);
  /* A NULL link is a closed link and touches nothing. */
  EXPECT(zrccc_open(NULL, 115200, 12, 12, &own, &filter) == 500000u && own == 0x55);
  EXPECT(zrccc_read(NULL, &message, 0) == 500000u);
  EXPECT(zrccc_write(NULL, &message, sizeof message, 0) == 500000u);
  EXPECT(zrccc_close(NULL) == 500000u);
  zrccc_link_destroy(NULL);
  /* A device that does not exist. */
  EXPECT(missing != NULL);
  EXPECT(zrccc_open(missing, 115200, 12, 12, &own, &filter) == 200002u);
  EXPECT(zrccc_close(missing) == 500000u);
  zrccc_link_destroy(missing);
  return 1;
}

static int Run(const char* device) {
  uint8_t own = 0x55, filter = 0;
  zrccc_host_comms_object too_long;
  zrccc_link* link = zrccc_link_create(device);
  int ok;
  EXPECT(link != NULL);
  EXPECT(zrccc_open(link, 115200, 12, 12, &own, &filter) == 0);
  EXPECT(own == 0 && filter == 0xFF);
  EXPECT(zrccc_open(link, 115200, 12, 12, &own, &filter) == 400000u);
  EXPECT(zrccc_set_rx_filter(link, 0x0F) == 0 && zrccc_get_rx_filter(link, &filter) == 0);
  EXPECT(filter == 0x0F);
  /* A length beyond the short form's data is refused, nothing queued. */
  memset(&too_long, 0, sizeof too_long);
  too_long.address = kResponder;
  too_long.length = 43;
  EXPECT(zrccc_write(link, &too_long, sizeof too_long, 0) == 8u);
  ok = RequestAndAnswer(link) && MultipacketFromADevice(link) && RefusedTransferReported(link);
  EXPECT(zrccc_flush(link, 0x04) == 0 && zrccc_clean(link) == 0);
  EXPECT(zrccc_close(link) == 0);
  EXPECT(zrccc_close(link) == 500000u);
  zrccc_link_destroy(link);
  return ok;
}

int main(int argc, char** argv) {
  if (!Refusals() || !Run(argc > 1 ? argv[1] : NULL)) return 1;
  printf("C caller: ok\n");
  return 0;
}
