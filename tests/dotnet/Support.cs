// What the tests share: the simulated devices, their parameters, and a look at a device's handle.
using System;
using System.Diagnostics;
using System.IO;
using System.Reflection;
using System.Threading;
using NUnit.Framework;
using Vessmar.QuorlynCap;

namespace Vessmar.QuorlynCap.Tests
{
    internal static class Sim
    {
        // The bundled plug-ins in the build tree: the simulated sensor's two devices, then the
        // stored-images device.
        public const int Small = 0, Large = 1, Stored = 2;
        public const int TouchFrames = 0x101, PauseFrames = 0x102, TouchCount = 0x103;
        public const int StoredFolder = 0x200, StoredTouchFrames = 0x203, StoredPauseFrames = 0x204;
        public static readonly TimeSpan Patience = TimeSpan.FromSeconds(30);

        /// <summary>A finger at every capture: a new image every poll (about 200 ms).</summary>
        public static Device OpenBusy(Sensors sensors, int index)
        {
            Device device = sensors.Open(index);
            device.SetParameter(TouchFrames, 1000);
            device.SetParameter(PauseFrames, 0);
            return device;
        }

        /// <summary>No finger after the current touch: no image for 1000 polls (200 s) once the
        /// touch under way has ended, which this waits for.</summary>
        public static Device OpenQuiet(Sensors sensors, int index)
        {
            Device device = sensors.Open(index);
            device.SetParameter(TouchFrames, 1);
            device.SetParameter(PauseFrames, 1000);
            // Over three polls without an image: the pause has begun.
            var buffer = new byte[device.Width * device.Height];
            var clock = Stopwatch.StartNew();
            while (clock.Elapsed < Patience)
            {
                try
                {
                    device.Capture(TimeSpan.FromMilliseconds(700), buffer);
                }
                catch (QuorlynCapException e)
                {
                    if (e.Code == ResultCodes.NoImage) return device;
                    throw;
                }
            }
            Assert.Fail("the device did not fall quiet");
            return null;
        }

        /// <summary>The library's value of a device's handle.</summary>
        public static IntPtr HandleOf(Device device)
        {
            var field = typeof(Device).GetField("handle", BindingFlags.NonPublic | BindingFlags.Instance);
            return ((DeviceHandle)field.GetValue(device)).Value;
        }

        /// <summary>Asserts that the library has closed the handle (within a few seconds, for a
        /// close finished by another thread). Only for handles expected dead: a live one is closed.</summary>
        public static void AssertClosed(IntPtr value)
        {
            var clock = Stopwatch.StartNew();
            int result;
            while ((result = NativeMethods.sensorClose(value)) != ResultCodes.InvalidHandle && clock.Elapsed < Patience)
                Thread.Sleep(20);
            Assert.AreEqual(ResultCodes.InvalidHandle, result, "the handle is still open");
        }

        public static string Environment(string name)
        {
            string value = System.Environment.GetEnvironmentVariable(name);
            if (string.IsNullOrEmpty(value)) Assert.Fail(name + " is not set (the tests run through CTest)");
            return value;
        }

        /// <summary>Runs a program to its end (at most a minute); its exit code and output.</summary>
        public static int Run(string program, string arguments, out string output, Action<ProcessStartInfo> setUp = null)
        {
            var start = new ProcessStartInfo(program, arguments)
            {
                UseShellExecute = false, RedirectStandardOutput = true, RedirectStandardError = true,
            };
            if (setUp != null) setUp(start);
            using (var process = Process.Start(start))
            {
                var text = process.StandardOutput.ReadToEndAsync();
                var error = process.StandardError.ReadToEndAsync();
                if (!process.WaitForExit(60000))
                {
                    process.Kill();
                    Assert.Fail(program + " " + arguments + " did not end within a minute");
                }
                output = text.Result + error.Result;
                return process.ExitCode;
            }
        }

        public static string TempFolder(string name)
        {
            string path = Path.Combine(Path.GetTempPath(), "qcap-dotnet-" + Process.GetCurrentProcess().Id + "-" + name);
            if (Directory.Exists(path)) Directory.Delete(path, true);
            Directory.CreateDirectory(path);
            return path;
        }
    }
}
