// Library start-up of libsodium, shared by every unit of this library.
#pragma once

namespace crypto {

// Initialises libsodium exactly once, from whichever thread gets here first.
// Every entry point that calls libsodium calls this first. Aborts when the
// library cannot start (no secure random source), since nothing here could
// then be done safely.
void ensure_sodium();

}  // namespace crypto
