// The Python module `zrccc`: one Link object per converter, over the shipped library. Calls
// that can block (open, close, write, read, flush) release the interpreter lock, so other
// Python threads run while one waits on the link.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <zrccc/zrccc.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>

namespace py = pybind11;

namespace {

// The size of the short record's data array; Write uses it to choose the short form, and Read
// clamps a received length to it, so a larger length field never copies past the array.
constexpr std::size_t kShortData = sizeof(zrccc_host_comms_object::data);
// Write rejects more data than this with ValueError before anything is built or queued.
constexpr std::size_t kLongData = 510;

/// A received host message or watchdog report (`code` non-zero for a report).
struct Message {
  std::uint32_t code = 0;
  std::uint8_t command = 0;
  std::uint8_t subcommand = 0;
  std::uint8_t address = 0;
  py::bytes data;
};

class Link {
 public:
  /// None: the device named by ZRCCC_COM1 when the link is made, as the library's default.
  explicit Link(const std::optional<std::string>& device)
      : link_(device.has_value() ? device->c_str() : nullptr) {}

  // Own address and filter start at 0, so the returned tuple holds defined values even when the
  // open fails; the first library argument is always null.
  std::tuple<std::uint32_t, int, int> Open(unsigned long baud_rate, unsigned char tx_queue,
                                           unsigned char rx_queue) {
    unsigned char own = 0, filter = 0;
    std::uint32_t code;
    {
      // The interpreter lock is released only inside this scope; building the Python-facing tuple
      // afterwards needs it held again.
      py::gil_scoped_release unlocked;
      code = link_.ZRCCC_Open(nullptr, baud_rate, tx_queue, rx_queue, &own, &filter);
    }
    return {code, own, filter};
  }

  std::uint32_t Write(std::uint8_t address, std::uint8_t command, std::uint8_t subcommand,
                      const py::bytes& data, unsigned long timeout_ms) {
    // Copying into std::string while the interpreter lock is still held leaves a buffer that stays
    // valid after the lock is released below.
    const std::string bytes = data;
    if (bytes.size() > kLongData) {
      throw py::value_error("at most " + std::to_string(kLongData) + " data bytes");
    }
    // The short form for what fits in it, the long form beyond.
    zrccc_host_comms_object_long record{};
    record.command = command;
    record.subcommand = subcommand;
    record.address = address;
    // The check above keeps the size at most kLongData, so the cast to 16 bits cannot truncate.
    record.length = static_cast<std::uint16_t>(bytes.size());
    std::memcpy(record.data, bytes.data(), bytes.size());
    // The record is always the long type; the size passed tells the library which form to take.
    // For example, an empty or kShortData-byte payload passes the short size, and one byte more
    // passes the full long size.
    const unsigned long size =
        bytes.size() <= kShortData ? sizeof(zrccc_host_comms_object) : sizeof(record);
    // Released until the function returns; only the local record and the copied string are used
    // while unlocked.
    py::gil_scoped_release unlocked;
    return link_.ZRCCC_WriteMsgQueue(&record, size, timeout_ms);
  }

  /// The queue status and, when it is 0, the message taken.
  std::tuple<std::uint32_t, std::optional<Message>> Read(unsigned long timeout_ms) {
    zrccc_host_comms_object record{};
    std::uint32_t status;
    {
      py::gil_scoped_release unlocked;
      status = link_.ZRCCC_ReadMsgQueue(&record, timeout_ms);
    }
    // Any non-zero status, TIMEOUT included, yields no message.
    if (status != 0) return {status, std::nullopt};
    Message m;
    m.code = record.code;
    m.command = record.command;
    m.subcommand = record.subcommand;
    m.address = record.address;
    // A length field above the array's size copies only kShortData bytes; a smaller one copies
    // exactly that many.
    const std::size_t length = record.length < kShortData ? record.length : kShortData;
    m.data = py::bytes(reinterpret_cast<const char*>(record.data), length);
    return {status, std::move(m)};
  }

  std::uint32_t Close() {
    py::gil_scoped_release unlocked;
    return link_.ZRCCC_Close();
  }
  // Filter calls keep the interpreter lock, unlike the calls that release it around a possible
  // wait.
  std::uint32_t SetFilter(unsigned char filter) { return link_.ZRCCC_SetRXFilter(filter); }
  std::tuple<std::uint32_t, int> GetFilter() {
    unsigned char filter = 0;
    const std::uint32_t code = link_.ZRCCC_GetRXFilter(&filter);
    return {code, filter};
  }
  std::uint32_t Flush(unsigned char flags) {
    py::gil_scoped_release unlocked;
    return link_.ZRCCC_FlushMsgQueue(flags);
  }
  std::uint32_t CleanComms() {
    py::gil_scoped_release unlocked;
    return link_.ZRCCC_CleanCOMMs();
  }

 private:
  // The one library object that every method of this Link forwards to.
  ZURIvaDozidevidOvero link_;
};

// A temporary library object is made for each call, so decoding needs no open Link; is_api passes
// 1, otherwise 0.
py::dict Decode(unsigned long code, bool is_api) {
  zrccc_return_code_object texts{};
  ZURIvaDozidevidOvero().ZRCCC_GetReturnCode(is_api ? 1 : 0, code, &texts);
  py::dict d;
  // Each text becomes a std::string up to its first NUL byte.
  d["thread"] = py::make_tuple(texts.thread_id, std::string(texts.thread_text));
  d["kind"] = py::make_tuple(texts.exit_kind, std::string(texts.exit_text));
  d["error"] = py::make_tuple(texts.error_id, std::string(texts.error_text));
  d["detail"] = py::make_tuple(texts.detail_id, std::string(texts.detail_text));
  return d;
}

}  // namespace

PYBIND11_MODULE(zrccc, m) {
  m.doc() =
      "Host messages to and from CAN bus devices through a serial-to-CAN converter.\n"
      "The converter is the serial device given to Link, else the one named by the environment\n"
      "variable ZRCCC_COM1 when the Link is made.";
  // The same numbers as the queue's status codes kQueueOk, kQueueTooLarge, kQueueClosed,
  // kQueueTimeout and kQueueWaitFailed.
  m.attr("OK") = 0;
  m.attr("INVALID") = 8;
  m.attr("CLOSED") = 128;
  m.attr("TIMEOUT") = 258;
  m.attr("FAILED") = 0xFFFFFFFFu;
  m.attr("MAX_DATA") = kLongData;

  py::class_<Message>(m, "Message", "A received host message, or a watchdog report (code != 0).")
      .def_readonly("code", &Message::code)
      .def_readonly("command", &Message::command)
      .def_readonly("subcommand", &Message::subcommand)
      .def_readonly("address", &Message::address, "the sender")
      .def_readonly("data", &Message::data)
      .def("__repr__", [](const Message& msg) {
        // py::repr renders the data in Python's bytes notation; it runs with the interpreter lock
        // held, as bound calls are.
        return "Message(code=" + std::to_string(msg.code) +
               ", command=" + std::to_string(msg.command) +
               ", subcommand=" + std::to_string(msg.subcommand) +
               ", address=" + std::to_string(msg.address) +
               ", data=" + std::string(py::repr(msg.data)) + ")";
      });

  // A None argument becomes std::nullopt through pybind11/stl.h, so the library object receives a
  // null device.
  py::class_<Link>(m, "Link", "One link to one converter. Every method returns the library's code.")
      .def(py::init<const std::optional<std::string>&>(), py::arg("device") = py::none(),
           "Makes a link on `device` (a path such as /dev/ttyUSB0); without it, on the device "
           "named by ZRCCC_COM1 now. Nothing is opened until open().")
      .def("open", &Link::Open, py::arg("baud_rate") = 115200, py::arg("tx_queue") = 12,
           py::arg("rx_queue") = 12, "Opens the converter; returns (code, own_address, rx_filter).")
      .def("close", &Link::Close)
      .def("write", &Link::Write, py::arg("address"), py::arg("command"), py::arg("subcommand"),
           py::arg("data") = py::bytes(), py::arg("timeout_ms") = 1000,
           "Queues a host message of up to 510 data bytes; more than 6 cross the bus as a "
           "multipacket transfer. Returns the queue status.")
      .def("read", &Link::Read, py::arg("timeout_ms") = 1000,
           "Returns (status, Message); the message is None unless status is 0 "
           "(TIMEOUT when nothing arrived in time).")
      .def("set_filter", &Link::SetFilter, py::arg("filter"))
      .def("get_filter", &Link::GetFilter, "Returns (code, filter).")
      .def("flush", &Link::Flush, py::arg("flags"))
      .def("clean", &Link::CleanComms, "Flushes every queue that can be flushed.");

  m.def("decode", &Decode, py::arg("code"), py::arg("is_api") = false,
        "The four texts of a code: a dict of (id, text) under thread, kind, error and "
        "detail. is_api for codes returned by methods rather than watchdog reports.");
}
