/*
 * Turns a status record that a queue read delivered into a host report. ReportShapeFor picks one
 * shape from the code's error and thread fields and the record's tag and pf. The shape says where
 * the command and subcommand, the address and the data come from. ReportFromStatus first resets
 * the report to the code and then fills it by that shape. ExitReport and FinalReport build reports
 * that carry no data, using only an exit code.
 */
#include "host/watchdog_report.h"

#include <algorithm>

#include "contracts/codes.h"

namespace zrccc {
namespace {

using Header = ReportShape::Header;
using Address = ReportShape::Address;
using Body = ReportShape::Body;

// The shape for every code the table does not name: a zero header, address 0 and no data.
constexpr ReportShape kNothing{Header::kZero, 0, Address::kZero, Body::kNone};

// Command and subcommand are the record's first two data bytes, and the bytes after them become
// the report's data.
constexpr ReportShape Forwarded(Address address) {
  return {Header::kFromData, 0, address, Body::kAfterHeader};
}
// Command 0, a fixed subcommand, and the record's data copied from its first byte.
constexpr ReportShape Whole(std::uint8_t subcommand, Address address) {
  return {Header::kFixed, subcommand, address, Body::kWhole};
}

/// The `subcommand` of a multipacket thread's report: what the record held.
constexpr std::uint8_t kHeldMessage = 0;
constexpr std::uint8_t kHeldControlFrame = 1;
constexpr std::uint8_t kHeldDataFrame = 2;

// Sets the code and zeroes the header with length 0. Data bytes are not wiped, but length 0 marks
// none of them as meaningful.
void Clear(HostMessage& report, std::uint32_t code) {
  report.header.code.set(code);
  report.header.command = 0;
  report.header.subcommand = 0;
  report.header.address = 0;
  report.header.length.set(0);
}

}  // namespace

ReportShape ReportShapeFor(std::uint32_t code, std::uint32_t tag, std::uint8_t pf) {
  const CodeFields f = SplitCode(code);
  switch (f.error) {
    case kErrComPort:
      // A serial port error yields a report only from the serial transmit thread.
      return f.thread == kThreadSerialTx ? Whole(0, Address::kPs) : kNothing;
    case kErrQueueWrite:
      switch (f.thread) {
        case kThreadMainTx:
          return Forwarded(Address::kPs);
        case kThreadMainRx:
          return Forwarded(Address::kSa);
        case kThreadSerialRx:
          return tag == kTagReceived ? Forwarded(Address::kSa) : kNothing;
        case kThreadTpTx:
          if (tag == kTagMessageData) return Whole(kHeldMessage, Address::kPs);
          // Any tag other than kTagMessageData: pf equal to kPfTpConnection gives subcommand 1,
          // any other pf gives 2.
          return Whole(pf == kPfTpConnection ? kHeldControlFrame : kHeldDataFrame, Address::kPs);
        case kThreadTpRx:
          if (tag == kTagReceived) return Forwarded(Address::kSa);
          if (tag == kTagMessageData) return Whole(kHeldMessage, Address::kSa);
          return Whole(kHeldControlFrame, Address::kPs);
        default:
          return kNothing;
      }
    case kErrTpTransmit:
      // A time-out keeps the forwarded header but carries no data.
      if (f.detail == kAbortTimeout) return {Header::kFromData, 0, Address::kPs, Body::kNone};
      return Forwarded(Address::kPs);
    case kErrTpReceive:
      return Whole(kHeldMessage, Address::kSa);
    default:
      return kNothing;
  }
}

void ReportFromStatus(std::span<const std::uint8_t> record, HostMessage& report) {
  const DeliveredRecord in = DeliveredRecord::Of(record);
  const CanRecordHeader& r = in.header;
  const std::span<const std::uint8_t> received = in.data;
  const std::size_t length = received.size();
  const std::uint32_t code = r.code.get();
  const ReportShape shape = ReportShapeFor(code, r.tag.get(), r.pf);

  Clear(report, code);
  switch (shape.header) {
    case Header::kZero:
      break;
    case Header::kFromData:
      // A record that is too short reads its missing header bytes as 0.
      report.header.command = length > 0 ? received[0] : 0;
      report.header.subcommand = length > 1 ? received[1] : 0;
      break;
    case Header::kFixed:
      report.header.subcommand = shape.subcommand;
      break;
  }
  switch (shape.address) {
    case Address::kZero:
      break;
    case Address::kPs:
      report.header.address = r.ps;
      break;
    case Address::kSa:
      report.header.address = r.sa;
      break;
  }
  std::size_t skip = 0;
  std::size_t body = 0;
  switch (shape.body) {
    case Body::kNone:
      break;
    case Body::kAfterHeader:
      // For example, length 5 gives skip 2 and body 3, while length 1 gives skip 1 and body 0, so
      // the subtraction never wraps.
      skip = std::min<std::size_t>(length, 2);
      body = length - skip;
      break;
    case Body::kWhole:
      body = length;
      break;
  }
  // Caps the copy at the short form's data array, so a long record is cut to its first
  // kHostShortData bytes.
  body = std::min(body, kHostShortData);
  report.header.length.set(static_cast<std::uint16_t>(body));
  // skip + body never exceeds length, so the copy stays inside the delivered bytes.
  std::copy_n(received.begin() + static_cast<std::ptrdiff_t>(skip), body, report.data);
}

void ExitReport(std::uint32_t exit_code, HostMessage& report) {
  Clear(report, exit_code);
}

void FinalReport(std::uint32_t exit_code, HostMessage& report) {
  Clear(report, exit_code);
  // The subcommand is what separates the watchdog's own last report from a worker's exit report,
  // which has an all-zero header.
  report.header.subcommand = kFinalReportSubcommand;
}

}  // namespace zrccc
