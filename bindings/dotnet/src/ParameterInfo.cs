// One parameter of a device as its plug-in describes it (sensorGetParameterInfo).
using System;
using System.Text;

namespace Vessmar.QuorlynCap
{
    /// <summary>The type of a parameter's value.</summary>
    public enum ParameterType
    {
        /// <summary>A 32-bit integer: <see cref="Device.GetParameter"/>, <see cref="Device.SetParameter"/>.</summary>
        Integer = 1,

        /// <summary>Text: <see cref="Device.GetParameterText"/>, <see cref="Device.SetParameterText"/>.</summary>
        Text = 2,

        /// <summary>Bytes of the plug-in's own layout: <see cref="Device.GetParameterBytes"/>.</summary>
        Bytes = 3,
    }

    /// <summary>One parameter of a device, from <see cref="Device.Parameters"/>.</summary>
    public sealed class ParameterInfo
    {
        internal const int RecordBytes = 320;

        internal ParameterInfo(byte[] record)
        {
            Code = BitConverter.ToInt32(record, 4);
            Type = (ParameterType)BitConverter.ToInt32(record, 8);
            ReadOnly = (BitConverter.ToInt32(record, 12) & 1) != 0;
            Minimum = BitConverter.ToInt32(record, 16);
            Maximum = BitConverter.ToInt32(record, 20);
            DefaultValue = BitConverter.ToInt32(record, 24);
            Name = Text(record, 28, 32);
            Unit = Text(record, 60, 16);
            DefaultText = Text(record, 76, 64);
            Description = Text(record, 140, 160);
        }

        private static string Text(byte[] record, int offset, int size)
        {
            int end = Array.IndexOf(record, (byte)0, offset, size);
            return Encoding.UTF8.GetString(record, offset, (end < 0 ? offset + size : end) - offset);
        }

        /// <summary>The plug-in's code of the parameter.</summary>
        public int Code { get; private set; }

        /// <summary>The type of its value.</summary>
        public ParameterType Type { get; private set; }

        /// <summary>True when the set calls refuse it.</summary>
        public bool ReadOnly { get; private set; }

        /// <summary>Integer: the least value accepted; text, bytes: 0.</summary>
        public int Minimum { get; private set; }

        /// <summary>Integer: the greatest value; text, bytes: the most bytes accepted.</summary>
        public int Maximum { get; private set; }

        /// <summary>Integer: the value after an open; text, bytes: 0.</summary>
        public int DefaultValue { get; private set; }

        /// <summary>The short name: lower-case letters, digits and '-', e.g. "touch-frames".</summary>
        public string Name { get; private set; }

        /// <summary>The unit, e.g. "pixels"; "" for none.</summary>
        public string Unit { get; private set; }

        /// <summary>Text: the default value (or what it stands for); else "".</summary>
        public string DefaultText { get; private set; }

        /// <summary>One line on what it is.</summary>
        public string Description { get; private set; }

        /// <summary>What a set may give it, as a refusal says it: "touch-frames must be 1 to 1000",
        /// "folder must be at most 259 bytes", "width is read-only".</summary>
        internal string Accepted()
        {
            var invariant = System.Globalization.CultureInfo.InvariantCulture;
            if (ReadOnly) return Name + " is read-only";
            if (Type != ParameterType.Integer) return string.Format(invariant, "{0} must be at most {1} bytes", Name, Maximum);
            if (Minimum == Maximum) return string.Format(invariant, "{0} must be {1}", Name, Minimum);
            return string.Format(invariant, "{0} must be {1} to {2}", Name, Minimum,
                Maximum == int.MaxValue ? "2^31-1" : Maximum.ToString(invariant));
        }

        /// <summary>"name (0x0101, integer 1 to 1000)".</summary>
        public override string ToString()
        {
            return Name + " (0x" + Code.ToString("x4") + ", " + Type.ToString().ToLowerInvariant()
                + (Type == ParameterType.Integer ? " " + Minimum + " to " + Maximum : ", at most " + Maximum + " bytes") + ")";
        }
    }
}
