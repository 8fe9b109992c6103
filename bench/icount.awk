# Reads qemu's log of -d in_asm,exec,nochain and prints, for each guest
# thread (qemu's cpu index), the guest instructions it executed: each block
# execution ("Trace" line) counts the instructions of the block's latest
# translation at that address ("IN:" listing; code written at run time is
# translated again when it changes, and its new listing comes first).
# Prints "CPU COUNT" lines, then "untranslated N": executions of blocks
# whose listing was missing (0 when the log is whole).
/^IN:/ { inb = 1; pc = ""; k = 0; next }
inb {
	if ($0 ~ /^0x[0-9a-fA-F]+:/) {
		if (pc == "") {
			pc = tolower(substr($1, 3, length($1) - 3))
			sub(/^0+/, "", pc)
		}
		k++
	} else if ($0 == "") {
		size[pc] = k
		inb = 0
	}
	next
}
/^Trace / {
	split($4, f, "/")
	p = tolower(f[2])
	sub(/^0+/, "", p)
	if (p in size)
		count[$2] += size[p]
	else
		missing++
}
END {
	for (c in count) {
		cpu = c
		sub(/:$/, "", cpu)
		print cpu, count[c]
	}
	print "untranslated", missing + 0
}
