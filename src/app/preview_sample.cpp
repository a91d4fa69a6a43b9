// The preview sample's bytes, taken from the page's asset when the program is built.

#ifndef VELMORA_PREVIEW_SAMPLE
#error "VELMORA_PREVIEW_SAMPLE names the sample PNG"
#endif

__asm__(
    ".section .rodata\n"
    ".global velmora_preview_sample_begin\n"
    ".global velmora_preview_sample_end\n"
    ".balign 16\n"
    "velmora_preview_sample_begin:\n"
    ".incbin \"" VELMORA_PREVIEW_SAMPLE
    "\"\n"
    "velmora_preview_sample_end:\n"
    ".previous\n");
