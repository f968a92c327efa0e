; A guest that runs flat out and touches no port (JR $): what the paced
; machine costs with no console work at all, the floor under poll.s.

start:
        jr      start
