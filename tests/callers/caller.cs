// The C interface from C# through P/Invoke, against the simulator started with --tp-abort: a
// request and its answer, a multipacket message from a device, and a refused transfer
// reported by the watchdog and decoded. The device is the one ZRCCC_COM1 names.
using System;
using System.Linq;
using System.Runtime.InteropServices;

[StructLayout(LayoutKind.Sequential, Pack = 1)]
struct HostMessage {
  public uint Code;
  public byte Command;
  public byte Subcommand;
  public byte Address;
  public ushort Length;
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 42)] public byte[] Data;
}

[StructLayout(LayoutKind.Sequential, Pack = 1)]
struct LongHostMessage {
  public uint Code;
  public byte Command;
  public byte Subcommand;
  public byte Address;
  public ushort Length;
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 512)] public byte[] Data;
}

[StructLayout(LayoutKind.Sequential, Pack = 1, CharSet = CharSet.Ansi)]
struct ReturnCode {
  public byte ThreadId;
  [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 256)] public string ThreadText;
  public byte ExitKind;
  [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 256)] public string ExitText;
  public byte ErrorId;
  [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 256)] public string ErrorText;
  public byte DetailId;
  [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 256)] public string DetailText;
}

// The declarations as a .NET program writes them: the default calling convention, plain names.
static class Zrccc {
  const string Library = "zrccc";
  [DllImport(Library, CharSet = CharSet.Ansi)] public static extern IntPtr zrccc_link_create(string device);
  [DllImport(Library)] public static extern void zrccc_link_destroy(IntPtr link);
  [DllImport(Library)] public static extern uint zrccc_open(IntPtr link, uint baudRate, byte txQueue, byte rxQueue, out byte ownAddress, out byte rxFilter);
  [DllImport(Library)] public static extern uint zrccc_close(IntPtr link);
  [DllImport(Library)] public static extern uint zrccc_set_rx_filter(IntPtr link, byte filter);
  [DllImport(Library)] public static extern uint zrccc_get_rx_filter(IntPtr link, out byte filter);
  [DllImport(Library)] public static extern uint zrccc_write(IntPtr link, ref HostMessage message, uint size, uint timeoutMs);
  [DllImport(Library)] public static extern uint zrccc_write(IntPtr link, ref LongHostMessage message, uint size, uint timeoutMs);
  [DllImport(Library)] public static extern uint zrccc_read(IntPtr link, out HostMessage message, uint timeoutMs);
  [DllImport(Library)] public static extern uint zrccc_flush(IntPtr link, byte flags);
  [DllImport(Library)] public static extern uint zrccc_clean(IntPtr link);
  [DllImport(Library)] public static extern uint zrccc_get_return_code(int isApi, uint code, out ReturnCode texts);
}

static class Caller {
  const byte Responder = 0x26, TpReceiver = 0x30, TpSender = 0x90;
  const uint TimedOut = 258, Closed = 500000;

  static void Expect(bool condition, string what) {
    if (!condition) throw new Exception("failed: " + what);
  }

  static HostMessage NextFrom(IntPtr link, byte address) {
    for (int tries = 0; tries < 50; ++tries) {
      HostMessage got;
      uint status = Zrccc.zrccc_read(link, out got, 100);
      if (status == TimedOut) continue;
      Expect(status == 0, "read status " + status);
      if (got.Address == address) return got;
    }
    throw new Exception(string.Format("nothing from 0x{0:X2} in 5 s", address));
  }

  static LongHostMessage Long(byte address, byte command, byte subcommand, byte[] data) {
    var m = new LongHostMessage { Address = address, Command = command, Subcommand = subcommand,
                                  Length = (ushort)data.Length, Data = new byte[512] };
    Array.Copy(data, m.Data, data.Length);
    return m;
  }

  static int Main() {
    Expect(Marshal.SizeOf(typeof(HostMessage)) == 51, "51-byte message");
    Expect(Marshal.SizeOf(typeof(LongHostMessage)) == 521, "521-byte message");
    Expect(Marshal.SizeOf(typeof(ReturnCode)) == 1028, "1028-byte return code record");
    byte own, filter;
    Expect(Zrccc.zrccc_close(IntPtr.Zero) == Closed, "a NULL link is closed");

    IntPtr missing = Zrccc.zrccc_link_create("/nonexistent/zrccc-device");
    Expect(Zrccc.zrccc_open(missing, 115200, 12, 12, out own, out filter) == 200002, "missing device");
    Zrccc.zrccc_link_destroy(missing);

    IntPtr link = Zrccc.zrccc_link_create(null);  // the device ZRCCC_COM1 names
    Expect(link != IntPtr.Zero, "link made");
    Expect(Zrccc.zrccc_open(link, 115200, 12, 12, out own, out filter) == 0, "open");
    Expect(own == 0 && filter == 0xFF, "own address 0, filter 0xFF");
    Expect(Zrccc.zrccc_set_rx_filter(link, 0x0F) == 0, "set filter");
    Expect(Zrccc.zrccc_get_rx_filter(link, out filter) == 0 && filter == 0x0F, "get filter");

    // A request and its answer, in the short record.
    var request = new HostMessage { Address = Responder, Command = 7, Subcommand = 1, Length = 4,
                                    Data = new byte[42] };
    new byte[] { 0xDE, 0xAD, 0xBE, 0xEF }.CopyTo(request.Data, 0);
    Expect(Zrccc.zrccc_write(link, ref request, 51, 1000) == 0, "write request");
    HostMessage answer = NextFrom(link, Responder);
    Expect(answer.Code == 0 && answer.Command == 7 && answer.Subcommand == 1, "answer header");
    Expect(answer.Length == 4 && answer.Data.Take(4).SequenceEqual(request.Data.Take(4)), "answer data");

    // A multipacket message from a device: 18 data bytes 0, 1, ... 17.
    var ask = Long(TpSender, 7, 3, new byte[] { 1 });
    Expect(Zrccc.zrccc_write(link, ref ask, 521, 1000) == 0, "write to the sender");
    HostMessage transfer = NextFrom(link, TpSender);
    Expect(transfer.Code == 0 && transfer.Command == 7 && transfer.Subcommand == 3, "transfer header");
    Expect(transfer.Length == 18 && transfer.Data.Take(18).SequenceEqual(Enumerable.Range(0, 18).Select(i => (byte)i)),
           "transfer data");

    // A transfer the receiver refuses: a watchdog report, decoded.
    var refused = Long(TpReceiver, 0x33, 2, Enumerable.Range(0x40, 20).Select(i => (byte)i).ToArray());
    Expect(Zrccc.zrccc_write(link, ref refused, 521, 1000) == 0, "write the refused transfer");
    HostMessage report = NextFrom(link, TpReceiver);
    Expect(report.Code == 501200001, "report code " + report.Code);
    ReturnCode texts;
    Expect(Zrccc.zrccc_get_return_code(0, report.Code, out texts) == 0, "decode");
    Expect(texts.ThreadId == 5 && texts.ThreadText == "ISO11783 CAN Multipacket TRANSMIT thread",
           "thread text: " + texts.ThreadText);
    Expect(texts.DetailId == 1 && texts.DetailText == "Connection aborted by other side",
           "detail text: " + texts.DetailText);

    Expect(Zrccc.zrccc_flush(link, 0x04) == 0 && Zrccc.zrccc_clean(link) == 0, "flush and clean");
    Expect(Zrccc.zrccc_close(link) == 0, "close");
    Expect(Zrccc.zrccc_close(link) == Closed, "closed once");
    Zrccc.zrccc_link_destroy(link);
    Console.WriteLine("C# caller: ok");
    return 0;
  }
}
