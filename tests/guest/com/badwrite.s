; BADWRITE: from now until the next warm boot, every record written to a
; disk reaches it with its first byte inverted, except directory records,
; so files can still be made, found and deleted.  The PIP tests use it to
; show what [V] does when a disk does not keep what it was given.
;
; A resident shim (bios_shim.inc) goes into the page just below the CCP.
; The BIOS jump table's SETDMA goes through it, which remembers the
; transfer address, and so does WRITE, which inverts the byte there around
; the real WRITE and returns the real WRITE's result.

        .include "cpm.inc"
        .include "bios_shim.inc"

S_SETDMA        .equ    SHIM_BASE + (shim_setdma - shim)
S_INVERT        .equ    SHIM_BASE + (shim_invert - shim)
S_DMA           .equ    SHIM_BASE + (shim_dma - shim)

start:
        ld      hl,(WBOOT_VECTOR+1)     ; the BIOS's WBOOT entry
        ld      de,-JP_SIZE
        add     hl,de
        ld      (shim_bios),hl
        ld      de,shim_saved           ; the table as it is, for WBOOT
        ld      bc,SAVED_SIZE
        ldir
        ld      hl,(BDOS_VECTOR+1)      ; where the shim's JPs go on to
        ld      (shim_bdos+1),hl
        SHIM_LINK ENTRY_SETDMA, shim_real_setdma
        SHIM_LINK ENTRY_WRITE, shim_real_write
        SHIM_LINK ENTRY_WBOOT, shim_real_wboot

        SHIM_COPY
        SHIM_PATCH ENTRY_WBOOT, S_WBOOT
        SHIM_PATCH ENTRY_SETDMA, S_SETDMA
        SHIM_PATCH ENTRY_WRITE, S_WRITE
        SHIM_INSTALLED

; ---------------------------------------------------------------- the shim
; Runs at SHIM_BASE: a jump or a load within it uses the S_ names; the
; JPs' addresses are filled in before it is copied there.
        SHIM_START

; BC = transfer address
shim_setdma:
        ld      (S_DMA),bc
shim_real_setdma:
        jp      0

; C = write type
shim_write:
        ld      a,c
        cp      WRITE_DIR
        jr      z,shim_real_write
        call    S_INVERT
        call    S_REAL_WRITE
        push    af
        call    S_INVERT
        pop     af
        ret
shim_real_write:
        jp      0

        SHIM_WBOOT

shim_invert:
        ld      hl,(S_DMA)
        ld      a,(hl)
        cpl
        ld      (hl),a
        ret

shim_dma:       .word   DEFAULT_DMA
        SHIM_END
