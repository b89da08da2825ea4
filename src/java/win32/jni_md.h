/* Machine-dependent JNI definitions for 32-bit Windows builds made with mingw-w64. */
#ifndef QUORLYNCAP_JNI_MD_H
#define QUORLYNCAP_JNI_MD_H

#define JNIEXPORT   /* exported by name through the list in java/exports.def */
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
