; cpmbox BIOS: the CP/M 2.2 BIOS for the emulated 64K machine.
;
; Console on ports 0x00/0x01, printer, punch and reader on ports 0x02-0x06,
; four 8" SSSD drives A-D behind the disk controller on ports 0x10-0x15, all described to CP/M in the ibm-3740 format
; of cpmtools (26 x 128-byte sectors, 1K blocks, 64 directory entries, two
; system tracks, skew 6), so disks made with cpmtools read as they are.
;
; The whole BIOS, its tables and its RAM live in 0xFA00-0xFFFF; the RAM is
; reserved with .space at the end of the image, so the build's size check
; covers it too.
;
; Rules kept throughout:
; - IX, IY, the alternate registers, I and R are never touched: Z80 programs
;   call the character entries directly and expect them to survive.
; - The character entries use no stack beyond their return address; the disk
;   entries at most one level more.
; - Only IN A,(n) and OUT (n),A reach the ports; no RST, HALT or IM.
;   In fact nothing here needs a prefixed instruction at all.

        .include "cpm.inc"

; The drives and their geometry (DSK_DRIVES, DSK_TRACKS, DSK_SECTORS,
; DSK_SECTOR_SIZE, DSK_SYSTEM_SECTOR) come from the machine map.
SYS_SECTORS     .equ    SYSTEM_SIZE / DSK_SECTOR_SIZE  ; 44: CCP + BDOS on tracks 0 and 1
BOOT_STACK_SIZE .equ    32
JP_OPCODE       .equ    0xC3

; Nothing here deblocks: a sector must be one CP/M record.
        .if     DSK_SECTOR_SIZE - RECORD_SIZE
        .error  "cbios: a sector must be one record"
        .endif

; The disk format, ibm-3740 as cpmtools knows it, from the machine map
; (DSK_RESERVED_TRACKS, DSK_BLOCK_SIZE, DSK_BLOCK_SHIFT, DSK_DIR_ENTRIES and
; the skew table, DSK_SKEW_TABLE).  The DPB below and the sizes of the
; vectors are all worked out from these.
SPT             .equ    DSK_SECTORS     ; records per track, a sector each
BSH             .equ    DSK_BLOCK_SHIFT ; 1K blocks: 128 << 3
BLOCK_SIZE      .equ    RECORD_SIZE << BSH
BLM             .equ    (1 << BSH) - 1  ; records per block - 1
EXM             .equ    0               ; one 16K extent per directory entry
OFF             .equ    DSK_RESERVED_TRACKS  ; reserved (system) tracks
DSM             .equ    (DSK_TRACKS - OFF) * SPT / (1 << BSH) - 1  ; highest block: 242
DRM             .equ    DSK_DIR_ENTRIES - 1  ; highest directory entry: 64 entries

        .if     BLOCK_SIZE - DSK_BLOCK_SIZE
        .error  "cbios: the block shift does not give the block size"
        .endif
        .if     DSM > 255
        .error  "cbios: EXM 0 and one-byte block numbers need at most 256 blocks"
        .endif
DIR_BLOCKS      .equ    ((DRM + 1) * DIR_ENTRY_SIZE + BLOCK_SIZE - 1) / BLOCK_SIZE  ; 2
DIR_ALLOC       .equ    (0xFFFF << (16 - DIR_BLOCKS)) & 0xFFFF  ; a bit each, from bit 15
CKS             .equ    (DRM + 1) / 4   ; directory check vector: a byte per record
ALS             .equ    DSM / 8 + 1     ; allocation vector: a bit per block

; track 0 sector 1 is the (unused) loader; the system follows it and must
; end within the reserved tracks
        .if     DSK_SYSTEM_SECTOR - 1 + SYS_SECTORS > OFF * DSK_SECTORS
        .error  "cbios: the system does not fit on the reserved tracks"
        .endif

; ---------------------------------------------------------------------------
; Jump table: the order and spacing are fixed by CP/M.
bios:
        jp      boot
        jp      wboot
        jp      const
        jp      conin
        jp      conout
        jp      list
        jp      punch
        jp      reader
        jp      home
        jp      seldsk
        jp      settrk
        jp      setsec
        jp      setdma
        jp      read
        jp      write
        jp      listst
        jp      sectran

; ---------------------------------------------------------------------------
; Cold start: every register is zero, SP too, so the first thing is a stack
; of our own (SP 0 would push into 0xFFFF, on top of the BIOS RAM).
boot:
        ld      sp,boot_stack
        ld      hl,signon
        call    puts
        xor     a
        ld      (IOBYTE),a
        ld      (CDISK),a               ; drive A, user 0
        jp      gocpm

; Warm start: whatever called us, its stack is gone with the CCP area.
; The machine hears of it first (the drives' files may change under it).
; CCP and BDOS come back from drive A, track 0 sector 2 onwards, in physical
; order: the system tracks are not skewed.  Each sector goes through READ,
; as the BDOS's do.  The drive, track, sector and address left behind are
; not what CP/M last asked for; the reloaded BDOS knows no drive as
; selected, so it sets them all again before its first transfer.
wboot:
        ld      sp,boot_stack
        out     (PORT_WBOOT_NOTICE),a   ; folder drives: save, then read the folders again
        xor     a
        ld      (cur_disk),a
        ld      (cur_track),a
        ld      a,DSK_SYSTEM_SECTOR
        ld      (cur_sector),a
        ld      hl,CCP_BASE             ; where the next sector goes
        ld      (cur_dma),hl
        ld      b,SYS_SECTORS
wboot_next:
        push    bc
        call    read
        pop     bc
        or      a
        jr      nz,wboot_fail
        ld      hl,(cur_dma)
        ld      de,DSK_SECTOR_SIZE
        add     hl,de
        ld      (cur_dma),hl
        ld      hl,cur_sector
        inc     (hl)
        ld      a,(hl)
        cp      DSK_SECTORS + 1
        jr      nz,wboot_same_track
        ld      (hl),1
        ld      hl,cur_track
        inc     (hl)
wboot_same_track:
        djnz    wboot_next
        jp      gocpm

; Without the system there is nothing to run.  HALT would end the emulator,
; so say why and wait here for the user to stop the machine.
wboot_fail:
        ld      hl,bootfail
        call    puts
wboot_hang:
        jr      wboot_hang

; Shared tail of BOOT and WBOOT: page zero, default DMA, then the CCP with
; the drive/user byte in C.  IOBYTE belongs to BOOT alone, so an assignment
; made by a program survives warm starts.
gocpm:
        ld      a,JP_OPCODE
        ld      (WBOOT_VECTOR),a
        ld      hl,BIOS_WBOOT
        ld      (WBOOT_VECTOR + 1),hl
        ld      (BDOS_VECTOR),a
        ld      hl,BDOS_ENTRY
        ld      (BDOS_VECTOR + 1),hl
        ld      bc,DEFAULT_DMA
        call    setdma
        ld      a,(CDISK)
        ld      c,a
        and     0x0F
        cp      DSK_DRIVES
        jr      c,gocpm_drive_ok
        ld      a,c                     ; a drive that does not exist: keep the
        and     0xF0                    ; user number, fall back to drive A
        ld      c,a
gocpm_drive_ok:
        jp      CCP_BASE

; HL -> NUL-terminated text, written to the console.
puts:
        ld      a,(hl)
        or      a
        ret     z
        ld      c,a
        call    conout
        inc     hl
        jr      puts

; ---------------------------------------------------------------------------
; Character devices: the console, and the printer, punch and reader, which
; the emulator keeps in host files (or discards, and gives end of file).

const:                                  ; A = 0xFF key waiting, 0x00 none
        in      a,(PORT_CON_STATUS)
        ret

conin:                                  ; A = next key, 7-bit
        in      a,(PORT_CON_DATA)
        and     0x7F
        ret

conout:                                 ; C = character
        ld      a,c
        out     (PORT_CON_DATA),a
        ret

; The other three move whole bytes: a listing or a punched binary keeps
; bit 7, and nothing is translated on the way.
list:                                   ; C = byte for the printer
        ld      a,c
        out     (PORT_LST_DATA),a
        ret

punch:                                  ; C = byte for the punch
        ld      a,c
        out     (PORT_PUN_DATA),a
        ret

reader:                                 ; A = next byte, 0x1A (^Z) at the end
        in      a,(PORT_RDR_DATA)
        ret

listst:                                 ; A = 0xFF: the printer takes a byte
        in      a,(PORT_LST_STATUS)
        ret

; ---------------------------------------------------------------------------
; Disk entries.  SELDSK, SETTRK, SETSEC and SETDMA only record; READ and
; WRITE hand the whole request to the controller at once.

; HOME takes no argument: B must be cleared too, or whatever the caller
; left there would make the track invalid
home:
        ld      bc,0
        ; falls through to settrk with track 0

; BC = track.  The controller register is 8 bits: a track of 256 or more
; must fail, not wrap onto a low track, so it is recorded as 0xFF, which the
; controller rejects.
settrk:
        ld      a,b
        or      a
        ld      a,c
        jr      z,settrk_store
        ld      a,0xFF
settrk_store:
        ld      (cur_track),a
        ret

; BC = physical sector (1-26), as SECTRAN returned it.  Same 8-bit guard.
setsec:
        ld      a,b
        or      a
        ld      a,c
        jr      z,setsec_store
        ld      a,0xFF
setsec_store:
        ld      (cur_sector),a
        ret

; BC = address of the 128-byte transfer buffer.
setdma:
        ld      h,b
        ld      l,c
        ld      (cur_dma),hl
        ret

; C = drive.  HL = its DPH, or 0 if there is no such drive; then the drive
; selected before stays selected.
seldsk:
        ld      hl,0
        ld      a,c
        cp      DSK_DRIVES
        ret     nc
        ld      (cur_disk),a
        ld      l,a
        add     hl,hl                   ; 16 bytes per DPH
        add     hl,hl
        add     hl,hl
        add     hl,hl
        ld      de,dph_table
        add     hl,de
        ret

; A = 0 when the sector was transferred, 1 when the controller refused it
; (no such drive, track or sector).  WRITE ignores the write type in C:
; sectors are exactly CP/M records, so nothing is ever deblocked.
read:
        ld      e,DSK_CMD_READ
        jr      transfer
write:
        ld      e,DSK_CMD_WRITE
transfer:
        ld      a,(cur_disk)
        out     (PORT_DSK_SELECT),a
        ld      a,(cur_track)
        out     (PORT_DSK_TRACK),a
        ld      a,(cur_sector)
        out     (PORT_DSK_SECTOR),a
        ld      hl,(cur_dma)
        ld      a,l
        out     (PORT_DSK_DMA_LO),a
        ld      a,h
        out     (PORT_DSK_DMA_HI),a
        ld      a,e
        out     (PORT_DSK_CMD),a
        in      a,(PORT_DSK_CMD)
        ret

; BC = logical sector (0-based), DE = translate table or 0.
; HL = physical sector; with no table it is BC itself.
sectran:
        ld      h,b
        ld      l,c
        ld      a,d
        or      e
        ret     z
        add     hl,de
        ld      l,(hl)
        ld      h,0
        ret

; ---------------------------------------------------------------------------
; Constant tables.

signon:
        .ascii  "64K CP/M 2.2 (cpmbox BIOS 1.0)\r\n"
        .byte   0
bootfail:
        .ascii  "\r\nBIOS: cannot load the system from drive A\r\n"
        .byte   0

; One DPH per drive: shared translate table, directory buffer and DPB, a
; check and an allocation vector of its own.  The three scratch words
; belong to the BDOS.
        .if     DSK_DRIVES - 4
        .error  "cbios: the tables are written out for four drives"
        .endif
dph_table:
        .word   xlt, 0, 0, 0, dirbuf, dpb, csv0, alv0
        .word   xlt, 0, 0, 0, dirbuf, dpb, csv1, alv1
        .word   xlt, 0, 0, 0, dirbuf, dpb, csv2, alv2
        .word   xlt, 0, 0, 0, dirbuf, dpb, csv3, alv3

; The format above, in the layout the BDOS reads.
dpb:
        .word   SPT                     ; SPT
        .byte   BSH, BLM, EXM           ; BSH, BLM, EXM
        .word   DSM                     ; DSM
        .word   DRM                     ; DRM
        .byte   DIR_ALLOC >> 8          ; AL0
        .byte   DIR_ALLOC & 0xFF        ; AL1
        .word   CKS                     ; CKS
        .word   OFF                     ; OFF

; Skew 6: logical sector (index) to physical sector, the same table cpmtools
; uses for this format (the machine map works it out).
xlt:
        DSK_SKEW_TABLE

; ---------------------------------------------------------------------------
; RAM.  Zero in the image; the BDOS fills the vectors when it logs a drive in.

cur_disk:       .space  1
cur_track:      .space  1
cur_sector:     .space  1
cur_dma:        .space  2
dirbuf:         .space  128
csv0:           .space  CKS
csv1:           .space  CKS
csv2:           .space  CKS
csv3:           .space  CKS
alv0:           .space  ALS
alv1:           .space  ALS
alv2:           .space  ALS
alv3:           .space  ALS
                .space  BOOT_STACK_SIZE
boot_stack:
bios_end:
