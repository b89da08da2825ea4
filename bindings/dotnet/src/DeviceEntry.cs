// One device of the library's list.
namespace Vessmar.QuorlynCap
{
    /// <summary>One device of <see cref="Sensors.Devices"/>.</summary>
    public sealed class DeviceEntry
    {
        internal DeviceEntry(int index, int value1, int value2, string text, string key)
        {
            Key = key;
            Index = index;
            Value1 = value1;
            Value2 = value2;
            Text = text;
        }

        /// <summary>The global index, for <see cref="Sensors.Open"/>: 0 to 15.</summary>
        public int Index { get; private set; }
        /// <summary>The plug-in's first value for the device, unchanged (the simulated sensor: the width).</summary>
        public int Value1 { get; private set; }
        /// <summary>The plug-in's second value for the device, unchanged (the simulated sensor: the height).</summary>
        public int Value2 { get; private set; }
        /// <summary>The plug-in's text for the device, at most 63 characters.</summary>
        public string Text { get; private set; }
        /// <summary>The device's key: the same text for the same reader after it is plugged in again
        /// (<see cref="Sensors.Find"/> gives its index after a count); "" when it has none.</summary>
        public string Key { get; private set; }

        /// <summary>"index: text".</summary>
        public override string ToString()
        {
            return Index + ": " + Text;
        }
    }
}
