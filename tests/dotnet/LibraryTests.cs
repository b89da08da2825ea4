// The marshalled records against the C header, the library's lists, opening and the process-level cases.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using NUnit.Framework;
using Vessmar.QuorlynCap;

namespace Vessmar.QuorlynCap.Tests
{
    [TestFixture]
    public class LayoutTests
    {
        [Test]
        public void RecordsMarshalAsTheHeaderLaysThemOut()
        {
            string output;
            Assert.AreEqual(0, Sim.Run(Sim.Environment("QCAP_LAYOUT_PROBE"), "", out output), output);
            var native = new Dictionary<string, string[]>();
            foreach (string line in output.Split(new[] { '\n' }, StringSplitOptions.RemoveEmptyEntries))
            {
                string[] parts = line.Trim().Split(' ');
                native[parts[0]] = parts;
            }
            Type callback = IntPtr.Size == 4 ? typeof(CaptureCallback32) : typeof(CaptureCallback64);
            var cases = new[]
            {
                new { C = "DeviceListEntry", Record = typeof(DeviceListEntry), Field = "Text" },
                new { C = "CaptureEvent", Record = typeof(CaptureEvent), Field = "Data" },
                new { C = "CaptureCallback", Record = callback, Field = "Reserved" },
            };
            foreach (var c in cases)
            {
                Assert.IsTrue(native.ContainsKey(c.C), "the probe printed no " + c.C + ": " + output);
                string[] expected = native[c.C];
                Assert.AreEqual(expected[1], Marshal.SizeOf(c.Record).ToString(), c.C + " size");
                Assert.AreEqual(expected[3], Marshal.OffsetOf(c.Record, c.Field).ToString(), c.C + " offset of " + expected[2]);
            }
        }

        [Test]
        public void TheWin32RecordsHaveTheDllsSizes()
        {
            // The 32-bit DLL's layouts, from its header: no 32-bit runtime runs these tests.
            Assert.AreEqual(76, Marshal.SizeOf(typeof(DeviceListEntry)));
            Assert.AreEqual(36, Marshal.SizeOf(typeof(CaptureCallback32)));
            Assert.AreEqual(4, Marshal.OffsetOf(typeof(CaptureCallback32), "Reserved").ToInt32());
        }
    }

    [TestFixture]
    public class SensorsTests
    {
        [Test]
        public void ListsTheBundledDevices()
        {
            using (var sensors = new Sensors())
            {
                Assert.AreEqual("5.0.0.1", sensors.Version);
                Assert.AreEqual(3, sensors.DeviceCount);
                var devices = sensors.Devices;
                Assert.AreEqual(new[] { 0, 1, 2 }, devices.Select(d => d.Index).ToArray());
                Assert.AreEqual("Simulated sensor 256x360", devices[0].Text);
                Assert.AreEqual(new[] { 256, 360 }, new[] { devices[0].Value1, devices[0].Value2 });
                Assert.AreEqual("Simulated sensor 640x480", devices[1].Text);
                Assert.AreEqual(new[] { 640, 480 }, new[] { devices[1].Value1, devices[1].Value2 });
                StringAssert.StartsWith("Replay of ", devices[2].Text);
                Assert.AreEqual("sim-640x480", devices[1].Key);
                Assert.AreEqual("sim-256x360", sensors.Key(0));
                Assert.AreEqual(1, sensors.Find("sim-640x480"));
                Assert.AreEqual(-1, sensors.Find("no-such-key"));
            }
        }

        [Test]
        public void InfoIsThePluginsRecord()
        {
            using (var sensors = new Sensors())
            {
                byte[] info = sensors.Info(Sim.Large);
                Assert.AreEqual(4096, info.Length);
                Assert.AreEqual(0x4D495351u, BitConverter.ToUInt32(info, 0));   // "QSIM"
                Assert.AreEqual(640, BitConverter.ToInt32(info, 8));
                Assert.AreEqual(480, BitConverter.ToInt32(info, 12));
                Assert.AreEqual(500, BitConverter.ToInt32(info, 16));
                var error = Assert.Throws<QuorlynCapException>(() => sensors.Info(9));
                Assert.AreEqual(ResultCodes.Failed, error.Code);
            }
        }

        [TestCase(Sim.Small, 256, 360)]
        [TestCase(Sim.Large, 640, 480)]
        public void OpensWithTheDevicesSize(int index, int width, int height)
        {
            using (var sensors = new Sensors())
            using (var device = sensors.Open(index))
            {
                Assert.AreEqual(index, device.Index);
                Assert.AreEqual(width, device.Width);
                Assert.AreEqual(height, device.Height);
            }
        }

        [TestCase(-1, ResultCodes.InvalidParam)]
        [TestCase(16, ResultCodes.InvalidParam)]
        [TestCase(int.MinValue, ResultCodes.InvalidParam)]
        [TestCase(3, ResultCodes.Failed)]     // in range, but no plug-in serves it
        [TestCase(15, ResultCodes.Failed)]
        public void BadIndexesAreRefused(int index, int code)
        {
            using (var sensors = new Sensors())
            {
                var error = Assert.Throws<QuorlynCapException>(() => sensors.Open(index));
                Assert.AreEqual(code, error.Code, error.Message);
            }
        }

        [Test]
        public void DisposeClosesTheDevicesOpenedThroughIt()
        {
            var sensors = new Sensors();
            Device small = sensors.Open(Sim.Small), large = sensors.Open(Sim.Large);
            IntPtr smallHandle = Sim.HandleOf(small), largeHandle = Sim.HandleOf(large);
            large.Dispose();
            sensors.Dispose();
            Assert.IsTrue(small.IsDisposed);
            Sim.AssertClosed(smallHandle);
            Sim.AssertClosed(largeHandle);
            Assert.DoesNotThrow(sensors.Dispose);
            Assert.DoesNotThrow(small.Dispose);
        }

        [Test]
        public void ReferencesAreCounted()
        {
            // The second Sensors keeps the library, and its device, alive after the first goes.
            using (var outer = new Sensors())
            {
                Device device;
                using (var inner = new Sensors())
                {
                    device = outer.Open(Sim.Large);
                    Assert.AreEqual(3, inner.DeviceCount);
                }
                Assert.AreEqual(640, device.GetParameter(1));
            }
        }

        [Test]
        public void EveryCallOnDisposedSensorsThrows()
        {
            var sensors = new Sensors();
            sensors.Dispose();
            var calls = new Dictionary<string, TestDelegate>
            {
                { "DeviceCount", () => { var unused = sensors.DeviceCount; } },
                { "Devices", () => { var unused = sensors.Devices; } },
                { "Info", () => sensors.Info(0) },
                { "Version", () => { var unused = sensors.Version; } },
                { "Open", () => sensors.Open(0) },
            };
            foreach (var call in calls)
                Assert.Throws<ObjectDisposedException>(call.Value, call.Key);
        }
    }

    [TestFixture]
    public class ProcessTests
    {
        private static string Mono
        {
            get { return File.Exists("/usr/bin/mono") ? "/usr/bin/mono" : "mono"; }
        }

        [Test]
        public void AMissingLibraryIsNamedWithWhereItWasLookedFor()
        {
            string folder = Sim.TempFolder("missing");
            try
            {
                string assembly = typeof(Sensors).Assembly.Location;
                File.Copy(assembly, Path.Combine(folder, Path.GetFileName(assembly)));
                string helper = Path.Combine(folder, "helper.exe");
                File.Copy(Sim.Environment("QCAP_DOTNET_HELPER"), helper);
                string output;
                int code = Sim.Run(Mono, "\"" + helper + "\" missing", out output, start =>
                {
                    start.EnvironmentVariables.Remove("LD_LIBRARY_PATH");
                    start.EnvironmentVariables.Remove("MONO_PATH");
                });
                Assert.AreEqual(3, code, output);
                StringAssert.Contains("libQuorlynCap.so", output);
                StringAssert.Contains(Path.Combine(folder, "libQuorlynCap.so"), output);
                StringAssert.Contains("LD_LIBRARY_PATH", output);
            }
            finally
            {
                Directory.Delete(folder, true);
            }
        }

        [Test]
        public void AProcessMayEndWithDevicesOpen()
        {
            string output;
            int code = Sim.Run(Mono, "\"" + Sim.Environment("QCAP_DOTNET_HELPER") + "\" no-dispose", out output);
            Assert.AreEqual(0, code, output);
            StringAssert.Contains("exiting with devices open", output);
        }
    }
}
