// A program of its own process for the tests that need one: "missing" (the library is not found),
// "count" (the library is found: the device count) and "no-dispose" (ends with devices open and
// an ImageArrived handler attached).
using System;
using System.Threading;
using Vessmar.QuorlynCap;

static class Helper
{
    static int Main(string[] args)
    {
        string mode = args.Length > 0 ? args[0] : "";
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
        Console.Error.WriteLine("usage: helper.exe missing|count|no-dispose");
        return 2;
    }
}
