// A host of the log plug-in alone: it calls only what libZvLogPlugin exports,
// so linked with --as-needed it names no other library of the package, and
// the loader finds libZvVadAZU.so.3 through the plug-in's own RUNPATH.
#include <zvlog/KRLogger/KRLogger.h>

#include <cstdio>

int main() {
    std::printf("built-in public key of %zu characters\n", KRLogger::defaultPublicKey().size());
    return 0;
}
