// The marshalled records against the C header, the library's lists, opening and the process-level cases.
using System;
using System.Threading;
using System.Diagnostics;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using NUnit.Framework;
using Vessmar.QuorlynCap;

namespace Vessmar.QuorlynCap.Tests
{
    /// <summary>Which QuorlynCap.dll a Windows process takes from the places around the assembly,
    /// shown with fake PE headers.</summary>
    [TestFixture]
    public class ArchitectureTests
    {
        private string root;

        [SetUp]
        public void MakeRoot()
        {
            root = Sim.TempFolder("architecture");
        }

        [TearDown]
        public void RemoveRoot()
        {
            Directory.Delete(root, true);
        }

        private string Dll(string folder, int machine)
        {
            string directory = Path.Combine(root, folder);
            Directory.CreateDirectory(directory);
            var head = new byte[256];
            head[0] = (byte)'M';
            head[1] = (byte)'Z';
            head[60] = 128;
            head[128] = (byte)'P';
            head[129] = (byte)'E';
            head[132] = (byte)machine;
            head[133] = (byte)(machine >> 8);
            string path = Path.Combine(directory, "QuorlynCap.dll");
            File.WriteAllBytes(path, head);
            return Path.GetFullPath(path);
        }

        [Test]
        public void TheMachineIsReadFromTheHeader()
        {
            Assert.AreEqual("x86", NativeMethods.Machine(Dll("a", 0x14C)));
            Assert.AreEqual("x64", NativeMethods.Machine(Dll("b", 0x8664)));
            Assert.AreEqual("machine 0xaa64", NativeMethods.Machine(Dll("c", 0xAA64)));
            File.WriteAllText(Path.Combine(root, "text.dll"), "MZ not a DLL");
            Assert.IsNull(NativeMethods.Machine(Path.Combine(root, "text.dll")));
            Assert.IsNull(NativeMethods.Machine(Path.Combine(root, "absent.dll")));
        }

        [Test]
        public void EachProcessTakesItsOwnDllOfTheNuGetPackage()
        {
            // The assembly in lib, the package's runtimes folders beside it (as the build copies them).
            string x86 = Dll(Path.Combine("app", "runtimes", "win-x86", "native"), 0x14C);
            string x64 = Dll(Path.Combine("app", "runtimes", "win-x64", "native"), 0x8664);
            string app = Path.Combine(root, "app");
            foreach (string mine in new[] { "x86", "x64" })
            {
                var others = new List<string>();
                Assert.AreEqual(mine == "x64" ? x64 : x86, NativeMethods.Choose(NativeMethods.WindowsCandidates(app, mine), mine, others));
            }
        }

        [Test]
        public void ADllOfTheOtherArchitectureBesideTheAssemblyIsPassedOverForTheInstallersOtherTree()
        {
            // The installer: the assembly in win64\bin, beside the 64-bit DLL; a 32-bit process.
            string x64 = Dll(Path.Combine("win64", "bin"), 0x8664);
            string x86 = Dll(Path.Combine("win32", "bin"), 0x14C);
            var others = new List<string>();
            Assert.AreEqual(x86, NativeMethods.Choose(
                NativeMethods.WindowsCandidates(Path.Combine(root, "win64", "bin"), "x86"), "x86", others));
            CollectionAssert.AreEqual(new[] { x64 }, others);
        }

        [Test]
        public void OnlyTheOtherArchitectureNamesBoth()
        {
            string x86 = Dll("bin", 0x14C);
            var others = new List<string>();
            Assert.IsNull(NativeMethods.Choose(NativeMethods.WindowsCandidates(Path.Combine(root, "bin"), "x64"), "x64", others));
            CollectionAssert.AreEqual(new[] { x86 }, others);
            StringAssert.StartsWith("Only the 32-bit (x86) QuorlynCap.dll is there (" + x86
                + "); this 64-bit (x64) process needs the 64-bit (x64) one", NativeMethods.OtherArchitecture(others, "x64"));
        }
    }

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

    /// <summary>Opens a device in the application domain it lives in, and leaves it open.</summary>
    public sealed class DomainOpener : MarshalByRefObject
    {
        public int OpenAndLeave()
        {
            var sensors = new Sensors();
            Device device = sensors.Open(Sim.Small);
            device.ImageArrived += (sender, e) => { };
            return device.Capture(Sim.Patience).Pixels.Length;
        }
    }

    [TestFixture]
    public class ProcessTests
    {
        [Test]
        public void UnloadingADomainThatLeftADeviceOpenReturns()
        {
            var setup = new AppDomainSetup { ApplicationBase = Path.GetDirectoryName(typeof(DomainOpener).Assembly.Location) };
            AppDomain domain = AppDomain.CreateDomain("leaves a device open", null, setup);
            var opener = (DomainOpener)domain.CreateInstanceAndUnwrap(typeof(DomainOpener).Assembly.FullName,
                typeof(DomainOpener).FullName);
            Assert.AreEqual(256 * 360, opener.OpenAndLeave());
            var unloader = new Thread(() => AppDomain.Unload(domain)) { IsBackground = true };
            unloader.Start();
            Assert.IsTrue(unloader.Join(TimeSpan.FromSeconds(20)), "AppDomain.Unload did not return");
        }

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
                StringAssert.Contains("libQuorlynCap.so.5", output);
                StringAssert.Contains(Path.Combine(folder, "libQuorlynCap.so.5"), output);
                StringAssert.Contains("LD_LIBRARY_PATH", output);
            }
            finally
            {
                Directory.Delete(folder, true);
            }
        }

        // The helper over a copy of the library with the scriptable fixture plug-in alone beside it.
        private static int RunOverFixture(string mode, out string output)
        {
            string folder = Sim.TempFolder("fixture-" + mode);
            try
            {
                string library = Path.Combine(Sim.Environment("QCAP_LIBRARY_DIR"), "libQuorlynCap.so.5");
                foreach (string name in new[] { "libQuorlynCap.so", "libQuorlynCap.so.5" })
                    File.Copy(library, Path.Combine(folder, name));
                Directory.CreateDirectory(Path.Combine(folder, "QuorlynSensors"));
                string fixture = Path.Combine(folder, "QuorlynSensors", "fixture.so");
                File.Copy(Sim.Environment("QCAP_FIXTURE_PLUGIN"), fixture);
                string assembly = typeof(Sensors).Assembly.Location;
                File.Copy(assembly, Path.Combine(folder, Path.GetFileName(assembly)));
                string helper = Path.Combine(folder, "helper.exe");
                File.Copy(Sim.Environment("QCAP_DOTNET_HELPER"), helper);
                return Sim.Run(Mono, "\"" + helper + "\" " + mode + " \"" + fixture + "\"", out output, start =>
                {
                    start.EnvironmentVariables["MONO_PATH"] = folder;
                    start.EnvironmentVariables["LD_LIBRARY_PATH"] = folder;
                });
            }
            finally
            {
                Directory.Delete(folder, true);
            }
        }

        [Test]
        public void TheSizeIsReadAsTheLibraryReadsIt()
        {
            // The fixture gives codes 1 and 2 through sensorGetParameterEx, as the library reads
            // them at the open; its sensorGetParameter answers code + 1000.
            string output;
            Assert.AreEqual(0, RunOverFixture("size", out output), output);
            Assert.AreEqual("24 12 288", output.Trim());
        }

        [Test]
        public void WaitsKeepTheirWordWhileThePlugInsCaptureBlocks()
        {
            string output;
            Assert.AreEqual(0, RunOverFixture("blocking", out output), output);
            string[] lines = output.Trim().Split('\n');
            Assert.AreEqual(4, lines.Length, output);
            string[] expected = { "timeout -111", "cancel TaskCanceledException", "interrupt" };
            for (int i = 0; i < expected.Length; ++i)
            {
                int at = lines[i].LastIndexOf(' ');
                Assert.AreEqual(expected[i], lines[i].Substring(0, at), output);
                Assert.Less(int.Parse(lines[i].Substring(at + 1)), 200, "ms past its limit: " + output);
            }
            Assert.AreEqual("next True", lines[3], output);
        }

        [Test]
        public void AProcessEndsAfterAHandlerDisposedItsDeviceWhileThePoolIsBusy()
        {
            string output;
            var clock = Stopwatch.StartNew();
            int code = Sim.Run(Mono, "\"" + Sim.Environment("QCAP_DOTNET_HELPER") + "\" dispose-in-handler", out output);
            Assert.AreEqual(0, code, output);
            StringAssert.Contains("exiting after a handler disposed its device", output);
            Assert.Less(clock.Elapsed.TotalSeconds, 20, output);
        }

        [Test]
        public void AProcessEndsWithinTheLibrarysBoundWhileAHandlerBlocks()
        {
            string output;
            var clock = Stopwatch.StartNew();
            int code = Sim.Run(Mono, "\"" + Sim.Environment("QCAP_DOTNET_HELPER") + "\" exit-while-handler-blocks", out output);
            Assert.AreEqual(0, code, output);
            // The close of the blocked device gives up after 2 s; the start of Mono comes on top.
            Assert.Less(clock.Elapsed.TotalSeconds, 5, output);
        }

        [Test]
        public void AProcessThatExitsFromAHandlerEndsWithinTheLibrarysBound()
        {
            // The exit runs on the device's capture thread: its close and the library's unload do
            // not wait for the thread they run on.
            string output;
            var clock = Stopwatch.StartNew();
            int code = Sim.Run(Mono, "\"" + Sim.Environment("QCAP_DOTNET_HELPER") + "\" exit-in-handler", out output);
            Assert.AreEqual(7, code, output);
            Assert.Less(clock.Elapsed.TotalSeconds, 5, output);
        }

        [Test]
        public void TheRuntimeNameAloneIsEnough()
        {
            // As with the runtime package alone: libQuorlynCap.so.5 and no libQuorlynCap.so.
            string folder = Sim.TempFolder("runtime-name");
            try
            {
                string assembly = typeof(Sensors).Assembly.Location;
                string built = Path.GetDirectoryName(assembly);
                foreach (string file in new[] { assembly, assembly + ".config" })
                    File.Copy(file, Path.Combine(folder, Path.GetFileName(file)));
                string helper = Path.Combine(folder, "helper.exe");
                File.Copy(Sim.Environment("QCAP_DOTNET_HELPER"), helper);
                Link(Path.Combine(built, "libQuorlynCap.so.5"), Path.Combine(folder, "libQuorlynCap.so.5"));
                Link(Path.Combine(built, "QuorlynSensors"), Path.Combine(folder, "QuorlynSensors"));
                string output;
                int code = Sim.Run(Mono, "\"" + helper + "\" count", out output, start =>
                {
                    start.EnvironmentVariables.Remove("LD_LIBRARY_PATH");
                    start.EnvironmentVariables.Remove("MONO_PATH");
                });
                Assert.AreEqual(0, code, output);
                StringAssert.Contains("devices ", output);
            }
            finally
            {
                Directory.Delete(folder, true);
            }
        }

        private static void Link(string target, string link)
        {
            string output;
            Assert.AreEqual(0, Sim.Run("/bin/ln", "-s \"" + target + "\" \"" + link + "\"", out output), output);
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
