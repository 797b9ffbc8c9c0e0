/* A program that imports libcurl.dll, as the programs did when the package carried the DLL: the
 * Windows tests show that the package's import check refuses it. It is linked against an import
 * library made from a one-line list of exports, so no DLL is needed to build it, and it is never
 * run. */
__declspec(dllimport) void *curl_easy_init(void);

int main(void) { return curl_easy_init() != 0; }
