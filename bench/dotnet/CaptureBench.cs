// The .NET caller's costs for an image of 640 x 480: Device.Capture into a reused buffer (polled
// 1 ms apart, only the calls that return an image timed), and the ImageArrived path of one image
// (the library's callback entered from native code, with one empty handler) beside a bare callback
// and a native copy of the image. Prints "name median_ns samples n min max" lines; argument
// "smoke": a few samples.
using System;
using System.Diagnostics;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Threading;
using Vessmar.QuorlynCap;

static class CaptureBench
{
    const int Image = 640 * 480;

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    delegate void EventFn(IntPtr captureEvent, UIntPtr context);

    [DllImport("qcap_bench_invoke")] static extern long benchInvoke(IntPtr onEvent, int length, IntPtr data, UIntPtr context);
    [DllImport("qcap_bench_invoke")] static extern long benchCopy(IntPtr target, IntPtr source, int length);

    static readonly EventFn Bare = (e, c) => { };

    static void Report(string name, long[] ns)
    {
        Array.Sort(ns);
        Console.WriteLine(name + " " + ns[ns.Length / 2] + " samples " + ns.Length + " min " + ns[0] + " max " + ns[ns.Length - 1]);
    }

    static Device Open640(Sensors sensors)
    {
        for (int i = 0; i < sensors.DeviceCount; ++i)
        {
            Device d = sensors.Open(i);
            if (d.Width == 640 && d.Height == 480) return d;
            d.Dispose();
        }
        throw new InvalidOperationException("no 640x480 device");
    }

    static long Ns(long ticks)
    {
        return ticks * 1000000000L / Stopwatch.Frequency;
    }

    static int Main(string[] args)
    {
        bool smoke = args.Length > 0 && args[0] == "smoke";
        int warmUp = 2, samples = smoke ? 2 : 20;
        using (var sensors = new Sensors())
        using (var device = Open640(sensors))
        {
            device.SetParameter(0x101, 1000);
            device.SetParameter(0x102, 0);
            var buffer = new byte[Image];
            var times = new long[samples];
            var deadline = Stopwatch.StartNew();
            for (int taken = -warmUp; taken < samples; )
            {
                long t0 = Stopwatch.GetTimestamp();
                bool got;
                try
                {
                    device.Capture(TimeSpan.Zero, buffer);
                    got = true;
                }
                catch (QuorlynCapException e)
                {
                    if (e.Code != ResultCodes.NoImage) throw;
                    got = false;
                }
                long t1 = Stopwatch.GetTimestamp();
                if (got)
                {
                    if (taken >= 0) times[taken] = Ns(t1 - t0);
                    ++taken;
                    deadline.Restart();
                    continue;
                }
                if (deadline.Elapsed > TimeSpan.FromSeconds(5)) throw new InvalidOperationException("no image within 5 s");
                Thread.Sleep(1);
            }
            Report("dotnet_device_capture_ns_median", times);

            // The event path, with the device's own capture paused.
            device.Suspend();
            int handled = 0;
            device.ImageArrived += (sender, e) => handled++;
            var channel = typeof(Device).GetField("channel", BindingFlags.NonPublic | BindingFlags.Instance).GetValue(device);
            long id = (long)channel.GetType().GetField("id", BindingFlags.NonPublic | BindingFlags.Instance).GetValue(channel);
            var callback = (IntPtr)channel.GetType().GetField("CallbackPointer", BindingFlags.NonPublic | BindingFlags.Static).GetValue(null);
            IntPtr bare = Marshal.GetFunctionPointerForDelegate(Bare);
            IntPtr image = Marshal.AllocHGlobal(Image), copy = Marshal.AllocHGlobal(Image);
            try
            {
                Marshal.Copy(buffer, 0, image, Image);
                int n = smoke ? 3 : 200;
                var path = new long[n];
                var floor = new long[n];
                var memcpy = new long[n];
                for (int i = -10; i < n; ++i)
                {
                    long p = benchInvoke(callback, Image, image, new UIntPtr((ulong)id));
                    long f = benchInvoke(bare, Image, image, UIntPtr.Zero);
                    long m = benchCopy(copy, image, Image);
                    if (i < 0) continue;
                    path[i] = p;
                    floor[i] = f;
                    memcpy[i] = m;
                }
                if (handled != n + 10) throw new InvalidOperationException("the handler ran " + handled + " times");
                Report("dotnet_event_path_ns_median", path);
                Report("dotnet_bare_callback_ns_median", floor);
                Report("dotnet_native_copy_ns_median", memcpy);
            }
            finally
            {
                Marshal.FreeHGlobal(image);
                Marshal.FreeHGlobal(copy);
            }
        }
        return 0;
    }
}
