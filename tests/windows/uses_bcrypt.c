/* A program that calls into bcrypt.dll, which is not one of Windows' known DLLs. The Windows tests
 * link it twice, importing bcrypt.dll at start-up and delay-loading it as the programs do, and
 * show that the package's import check refuses the first and accepts the second. It is never
 * run. */
#include <windows.h>
/* bcrypt.h needs the types of windows.h first. */
#include <bcrypt.h>

int main(void) {
  unsigned char byte;
  return BCRYPT_SUCCESS(BCryptGenRandom(NULL, &byte, 1, BCRYPT_USE_SYSTEM_PREFERRED_RNG)) ? 0 : 1;
}
