// The assembly's identity.
using System.Reflection;
using System.Runtime.CompilerServices;

[assembly: AssemblyTitle("Vessmar.QuorlynCap")]
[assembly: AssemblyDescription("Fingerprint sensors through the QuorlynCap library")]
[assembly: AssemblyCompany("Vessmar")]
[assembly: AssemblyProduct("QuorlynCap")]
// The version attributes are written by the build (AssemblyVersion.cs.in).
// The tests compare the internal records with the C header's layout.
[assembly: InternalsVisibleTo("Vessmar.QuorlynCap.Tests")]
