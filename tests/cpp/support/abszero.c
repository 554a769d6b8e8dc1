/* A library exporting a symbol whose address is 0: dlsym finds it and
 * returns null without any error text. */
__asm__(".globl zebAbsoluteZero\n.set zebAbsoluteZero, 0\n");
int zebAbsZeroAnchor(void) {
    return 0;
}
