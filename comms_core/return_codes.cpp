#include "comms_core/return_codes.h"

#include <array>
#include <cstdio>

#include "contracts/codes.h"

namespace zrccc {

namespace {

// Each table is indexed by the full field of the code; a field past its table gets the
// table's "Unknown" text instead of whatever lies beyond it.
constexpr std::array<const char*, 5> kKindTexts = {
    "Thread Self-terminated OK",
    "Unknown state thread state machine state",
    "Unknown/Unhandled Error encountered in thread",
    "Errors occured during thread start up",
    "Thread terminated externally by Parent",
};
constexpr const char* kUnknownKind = "Unknown thread exit state";

constexpr std::array<const char*, kThreadCount> kThreadTexts = {
    "Internal Watchdog for monitoring COMMs layer",
    "Main TRANSMIT thread that handles TX interface API",
    "Main RECEIVE thread that handles RX interface API",
    "CAN2.0B compliant TRANSMIT thread",
    "CAN2.0B compliant RECEIVE thread",
    "ISO11783 CAN Multipacket TRANSMIT thread",
    "ISO11783 CAN Multipacket RECEIVE thread",
};
constexpr const char* kUnknownThread = "Unknown thread";

constexpr std::array<const char*, 15> kErrorTexts = {
    "",
    "Unknown COMM Layer Error",
    "Windows COMM port error reported from OS",
    "Unable to dynamically allocate memory",
    "Comms layer already open",
    "Comms layer is closed",
    "Unable to create message queues",
    "Unable to create thread terminate events",
    "Unable to create thread arguements struct",
    "Unable to create all worker threads",
    "Thread unable to read a message queue",
    "Thread unable to write to a message queue",
    "MultiPacket Data Transfer TRANSMIT failure",
    "MultiPacket Data Transfer RECEIVE failure",
    "The CAN network is not responding",
};
constexpr const char* kUnknownError = "Unknown error";

constexpr std::array<const char*, 7> kAbortReasonTexts = {
    "M",
    "Connection aborted by other side",
    "Connection Aborted: Timeout error waiting for repsonse",
    "Connection Aborted: Too many re-transmit requests",
    "Unexpected/Unsupported data during handshaking",
    "Unable to synchronize with source",
    "Not enough resources to continue to receive",
};
constexpr const char* kUnknownAbortReason = "Unknown transport abort reason";

constexpr std::array<const char*, 3> kNetworkStateTexts = {
    "",
    "SERIAL Error - CAN Converter not responding",
    "CAN Error - CAN Converter OK, CAN network not responding",
};
constexpr const char* kUnknownNetworkState = "Unknown network state";

constexpr const char* kApiKindText = "API ERROR: No Thread exit code data";
constexpr const char* kApiThreadText = "API ERROR: No Thread ID data";
constexpr const char* kNoOsText = "FormatMessage() ERROR: Unable to report Windows error string";

template <std::size_t N>
const char* Lookup(const std::array<const char*, N>& table, std::uint32_t index,
                   const char* unknown) {
  return index < N ? table[index] : unknown;
}

template <std::size_t N>
void CopyText(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text);
}

}  // namespace

void DecodeReturnCode(Platform& platform, int is_api, std::uint32_t code,
                      zrccc_return_code_object* out) {
  const CodeFields fields = SplitCode(code);

  out->exit_kind = static_cast<std::uint8_t>(fields.kind);
  out->thread_id = static_cast<std::uint8_t>(fields.thread);
  out->error_id = static_cast<std::uint8_t>(fields.error);
  // Only the low byte of the detail fits the record: 258 is stored as 2.
  out->detail_id = static_cast<std::uint8_t>(fields.detail & 0xFFu);

  if (is_api != 0) {
    out->thread_id = 0;
    out->exit_kind = 0;
    CopyText(out->exit_text, kApiKindText);
    CopyText(out->thread_text, kApiThreadText);
  } else {
    CopyText(out->exit_text, Lookup(kKindTexts, fields.kind, kUnknownKind));
    CopyText(out->thread_text, Lookup(kThreadTexts, fields.thread, kUnknownThread));
  }

  CopyText(out->error_text, Lookup(kErrorTexts, fields.error, kUnknownError));

  // The detail's meaning depends on the error: an abort reason, a network state, or an OS
  // error number. Tables are chosen and indexed by the full fields so that, say, error 268
  // or reason 257 is reported as unknown rather than as error 12 or reason 1.
  if (fields.error == kErrTpTransmit || fields.error == kErrTpReceive) {
    CopyText(out->detail_text, Lookup(kAbortReasonTexts, fields.detail, kUnknownAbortReason));
  } else if (fields.error == kErrNetwork) {
    CopyText(out->detail_text, Lookup(kNetworkStateTexts, fields.detail, kUnknownNetworkState));
  } else {
    // The whole detail is the error number: its low byte alone would name another error
    // (Windows' 995 would read as 227).
    char text[sizeof(out->detail_text)] = {};
    if (platform.ErrorText(fields.detail, text, sizeof(text))) {
      text[sizeof(text) - 1] = '\0';
      CopyText(out->detail_text, text);
    } else {
      CopyText(out->detail_text, kNoOsText);
    }
  }
}

}  // namespace zrccc
