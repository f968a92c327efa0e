; DIRSTEP: from now until the next warm boot, every directory record the
; BDOS writes is followed by a '#' on the console and a wait for a key, so
; a test can look at what each single directory write did (the folder
; drive tests watch a rename and an erase of a file of three extents, one
; directory record at a time).
;
; The resident shim (bios_shim.inc) goes into the page below the CCP, as
; BADWRITE's does; the BIOS jump table's WRITE goes through it.

        .include "cpm.inc"
        .include "bios_shim.inc"

start:
        ld      hl,(WBOOT_VECTOR+1)
        ld      de,-JP_SIZE
        add     hl,de
        ld      (shim_bios),hl
        push    hl
        ld      de,shim_saved
        ld      bc,SAVED_SIZE
        ldir
        pop     hl
        ld      de,ENTRY_CONIN * JP_SIZE
        add     hl,de
        ld      (shim_conin+1),hl
        ld      de,(ENTRY_CONOUT - ENTRY_CONIN) * JP_SIZE
        add     hl,de
        ld      (shim_conout+1),hl
        ld      hl,(BDOS_VECTOR+1)
        ld      (shim_bdos+1),hl
        SHIM_LINK ENTRY_WRITE, shim_real_write
        SHIM_LINK ENTRY_WBOOT, shim_real_wboot

        SHIM_COPY
        SHIM_PATCH ENTRY_WBOOT, S_WBOOT
        SHIM_PATCH ENTRY_WRITE, S_WRITE
        SHIM_INSTALLED

; ---------------------------------------------------------------- the shim
        SHIM_START

; C = write type
shim_write:
        ld      a,c
        cp      WRITE_DIR
        jr      nz,shim_real_write
        call    S_REAL_WRITE
        push    af
        ld      c,'#'
shim_conout:
        call    0
shim_conin:
        call    0
        pop     af
        ret
shim_real_write:
        jp      0

        SHIM_WBOOT

        SHIM_END
