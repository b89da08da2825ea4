// A program of its own process for the tests that need one: "missing" (the library is not found),
// "count" (the library is found: the device count), "no-dispose" (ends with devices open and an
// ImageArrived handler attached), and over a library with the scriptable fixture plug-in beside
// it (its path the second argument): "size" (the image size as the library reads it) and
// "blocking" (waits while the plug-in's capture blocks).
using System;
using System.Diagnostics;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;
using Vessmar.QuorlynCap;

static class Helper
{
    [DllImport("libdl.so.2")] static extern IntPtr dlopen(string file, int mode);
    [DllImport("libdl.so.2")] static extern IntPtr dlsym(IntPtr library, string name);

    delegate void SetFn(string key, int value);
    delegate int WaitBlockedFn(int n, int timeoutMs);
    delegate void ReleaseFn(int n);

    static T Export<T>(IntPtr library, string name) where T : class
    {
        return Marshal.GetDelegateForFunctionPointer(dlsym(library, name), typeof(T)) as T;
    }

    // How far past its limit a wait ended, in ms, and how it ended.
    static string Late(Stopwatch clock, int limitMs, string how)
    {
        return how + " " + Math.Max(0, clock.ElapsedMilliseconds - limitMs);
    }

    static int Blocking(string fixturePath)
    {
        IntPtr fixture = dlopen(fixturePath, 2);
        var set = Export<SetFn>(fixture, "fixtureSet");
        var waitBlocked = Export<WaitBlockedFn>(fixture, "fixtureWaitBlocked");
        var release = Export<ReleaseFn>(fixture, "fixtureRelease");
        using (var sensors = new Sensors())
        using (Device device = sensors.Open(0))
        {
            device.Capture(TimeSpan.FromSeconds(10));
            set("capture.block", 1);
            if (waitBlocked(1, 10000) != 1) return 4;
            // The capture thread is inside the plug-in's capture with the device's lock.
            var clock = Stopwatch.StartNew();
            try
            {
                device.Capture(TimeSpan.FromMilliseconds(50));
                Console.WriteLine("timeout image");
            }
            catch (QuorlynCapException e)
            {
                Console.WriteLine(Late(clock, 50, "timeout " + e.Code));
            }
            clock = Stopwatch.StartNew();
            using (var cancel = new CancellationTokenSource(50))
            {
                try
                {
                    device.CaptureAsync(cancel.Token).Wait();
                    Console.WriteLine("cancel image");
                }
                catch (AggregateException e)
                {
                    Console.WriteLine(Late(clock, 50, "cancel " + e.InnerException.GetType().Name));
                }
            }
            string interrupted = "interrupt none";
            var waiter = new Thread(() =>
            {
                try
                {
                    device.Capture(Timeout.InfiniteTimeSpan);
                    interrupted = "interrupt image";
                }
                catch (ThreadInterruptedException)
                {
                    interrupted = "interrupt";
                }
            });
            waiter.Start();
            Thread.Sleep(100);
            clock = Stopwatch.StartNew();
            waiter.Interrupt();
            waiter.Join();
            Console.WriteLine(Late(clock, 0, interrupted));
            // The next image goes to the capture that waits for it.
            FingerprintImage next = null;
            var taker = new Thread(() => next = device.Capture(TimeSpan.FromSeconds(10)));
            taker.Start();
            Thread.Sleep(100);
            set("capture.block", 0);
            release(1);
            taker.Join();
            Console.WriteLine("next " + (next != null));
        }
        return 0;
    }

    static int Main(string[] args)
    {
        string mode = args.Length > 0 ? args[0] : "";
        if (mode == "size")
        {
            IntPtr fixture = dlopen(args[1], 2);
            var set = Export<SetFn>(fixture, "fixtureSet");
            set("width", 24);
            set("height", 12);
            using (var sensors = new Sensors())
            using (Device device = sensors.Open(0))
            {
                FingerprintImage image = device.Capture(TimeSpan.FromSeconds(10));
                Console.WriteLine(device.Width + " " + device.Height + " " + image.Pixels.Length);
            }
            return 0;
        }
        if (mode == "blocking") return Blocking(args[1]);
        if (mode == "exit-while-handler-blocks")
        {
            var sensors = new Sensors();
            Device device = sensors.Open(0);
            var inside = new ManualResetEvent(false);
            var never = new ManualResetEvent(false);
            device.ImageArrived += (sender, e) =>
            {
                inside.Set();
                never.WaitOne();
            };
            if (!inside.WaitOne(TimeSpan.FromSeconds(30))) return 4;
            Console.WriteLine("exiting while a handler blocks");
            return 0;
        }
        if (mode == "exit-in-handler")
        {
            var sensors = new Sensors();
            Device device = sensors.Open(0);
            device.ImageArrived += (sender, e) =>
            {
                Console.WriteLine("exiting from a handler");
                Environment.Exit(7);
            };
            Thread.Sleep(TimeSpan.FromSeconds(30));
            return 4;
        }
        if (mode == "dispose-in-handler")
        {
            // Every thread of the pool is busy for good: a close queued there would never run.
            var never = new ManualResetEvent(false);
            int workers, ports;
            ThreadPool.GetMinThreads(out workers, out ports);
            for (int i = 0; i < workers * 4; ++i) ThreadPool.QueueUserWorkItem(_ => never.WaitOne());
            var sensors = new Sensors();
            Device device = sensors.Open(0);
            var disposed = new ManualResetEvent(false);
            device.ImageArrived += (sender, e) =>
            {
                device.Dispose();
                disposed.Set();
            };
            if (!disposed.WaitOne(TimeSpan.FromSeconds(30))) return 4;
            Console.WriteLine("exiting after a handler disposed its device");
            return 0;
        }
        if (mode == "missing")
        {
            try
            {
                new Sensors();
                Console.WriteLine("loaded");
                return 1;
            }
            catch (DllNotFoundException e)
            {
                Console.WriteLine("DllNotFoundException: " + e.Message);
                return 3;
            }
        }
        if (mode == "count")
        {
            using (var sensors = new Sensors())
            {
                Console.WriteLine("devices " + sensors.DeviceCount);
                return 0;
            }
        }
        if (mode == "no-dispose")
        {
            var sensors = new Sensors();
            var arrived = new ManualResetEvent(false);
            for (int i = 0; i < 2; ++i)
            {
                Device device = sensors.Open(i);
                device.SetParameter(0x101, 1000);
                device.SetParameter(0x102, 0);
                device.ImageArrived += (sender, e) => arrived.Set();
            }
            if (!arrived.WaitOne(TimeSpan.FromSeconds(30))) return 4;
            Console.WriteLine("exiting with devices open");
            return 0;
        }
        Console.Error.WriteLine("usage: helper.exe missing|count|no-dispose|dispose-in-handler|exit-in-handler|exit-while-handler-blocks|size FIXTURE|blocking FIXTURE");
        return 2;
    }
}
