// Module and function designators: allocation, ordering, and reading them
// from pcode words.
#include "load/md.h"

#include <cstring>

#include "base/mem_al.h"

// Allocates, orders and copies the two designators that together name a function, and translates
// them to and from pcode words. Each designator is one block with its variable part (name bytes,
// or entries followed by specialisation words) directly behind the header, so a single free
// releases it. The readers take a cursor and advance it only on success, while the writer produces
// the same word layout and checks its size with the length function. Sizes are checked before
// allocation, and failures are reported through mayfail with a null or false result.
static const uint32_t module_designator_internal_block[3] = { 0, 0, 0 };
const module_designator *const module_designator_internal = reinterpret_cast<const module_designator *>(module_designator_internal_block);

static void size_overflow(mayfail_t mayfail, const char *what)
{
	fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail, "%s", what);
}

// The 10 bytes are the header: two 32-bit fields and two one-byte flags, with the name starting
// right after them. The name is copied and gets no terminator, so name_len is its only bound.
module_designator *module_designator_alloc(uint32_t path_idx, const uint8_t *name, size_t name_len, bool flag_1, bool flag_2, mayfail_t mayfail)
{
	if (!mem_check_overflow(10, name_len, 1, mayfail))
		return nullptr;
	module_designator *md = static_cast<module_designator *>(mem_alloc(name_len + 10, mayfail));
	if (!md)
		return nullptr;
	md->name_len = (uint32_t)name_len;
	md->path_idx = path_idx;
	md->flag_1 = flag_1;
	md->flag_2 = flag_2;
	if (name_len)
		memcpy(md->name, name, name_len);
	return md;
}

void module_designator_free(module_designator *md)
{
	mem_free(md);
}

// Gives a total order for tree lookup, not an alphabetical one: path, flags and name length are
// compared before the bytes, so "b" sorts before "aa". Callers may use only the sign of the
// result, since memcmp and the flag differences are not limited to -1 and 1.
int module_designator_compare(const module_designator *a, const module_designator *b)
{
	if (a->path_idx != b->path_idx)
		return a->path_idx < b->path_idx ? -1 : 1;
	if (a->flag_1 != b->flag_1)
		return (int)(int8_t)a->flag_1 - (int)(int8_t)b->flag_1;
	if (a->flag_2 != b->flag_2)
		return (int)(int8_t)a->flag_2 - (int)(int8_t)b->flag_2;
	if (a->name_len != b->name_len)
		return a->name_len < b->name_len ? -1 : 1;
	if (!a->name_len)
		return 0;
	return memcmp(a->name, b->name, a->name_len);
}

static function_designator *function_designator_new(uint32_t n_entries, uint32_t n_specialisation, mayfail_t mayfail)
{
	uint32_t total = n_entries + n_specialisation;
	// An unsigned sum that wraps comes out smaller than either operand: 0xFFFFFFFF + 2 gives 1.
	// Without this test the block would be far too small for the counts stored in it.
	if (total < n_entries) {
		size_overflow(mayfail, "function designator overflow");
		return nullptr;
	}
	if (!mem_check_overflow(8, total, 4, mayfail))
		return nullptr;
	function_designator *fd = static_cast<function_designator *>(mem_alloc((size_t)total * 4 + 8, mayfail));
	if (!fd)
		return nullptr;
	fd->n_entries = n_entries;
	fd->n_specialisation = n_specialisation;
	return fd;
}

function_designator *function_designator_alloc(const pcode_t *words, mayfail_t mayfail)
{
	pcode_t n_entries = words[0];
	if (n_entries < 1)
		internal(file_line, "function_designator_alloc: invalid length %ld", (long)n_entries);
	// The second count sits behind the entries. With two entries they are words 1 and 2, the count
	// is word 3 and the specialisation words start at word 4.
	pcode_t n_specialisation = words[1 + n_entries];
	if (n_specialisation < 0)
		internal(file_line, "function_designator_alloc: invalid spec length %ld", (long)n_specialisation);
	function_designator *fd = function_designator_new((uint32_t)n_entries, (uint32_t)n_specialisation, mayfail);
	if (!fd)
		return nullptr;
	memcpy(fd->entries, words + 1, (size_t)n_entries * 4);
	// In memory the count between the two runs is dropped, so specialisation words follow the last
	// entry directly.
	memcpy(fd->entries + n_entries, words + 2 + n_entries, (size_t)n_specialisation * 4);
	return fd;
}

function_designator *function_designator_alloc_single(pcode_t number, mayfail_t mayfail)
{
	function_designator *fd = function_designator_new(1, 0, mayfail);
	if (fd)
		fd->entries[0] = number;
	return fd;
}

function_designator *function_designator_alloc_internal(pcode_t builder, size_t n, mayfail_t mayfail)
{
	// The largest 32-bit n would make n + 1 wrap to zero entries, leaving no room for the builder
	// number.
	if (n >= 0xFFFFFFFFu) {
		size_overflow(mayfail, "function designator overflow");
		return nullptr;
	}
	function_designator *fd = function_designator_new((uint32_t)n + 1, 0, mayfail);
	if (fd)
		fd->entries[0] = builder;
	return fd;
}

void function_designator_free(function_designator *fd)
{
	mem_free(fd);
}

function_designator *function_designator_copy(const function_designator *fd, mayfail_t mayfail)
{
	size_t len = function_designator_length(fd);
	function_designator *c = static_cast<function_designator *>(mem_alloc(len, mayfail));
	if (c)
		memcpy(c, fd, len);
	return c;
}

int function_designator_compare(const function_designator *a, const function_designator *b)
{
	// Both counts must match before the words are compared as one run. Otherwise entries {1, 2}
	// without specialisation would equal entry {1} with specialisation word 2.
	if (a->n_entries != b->n_entries)
		return a->n_entries < b->n_entries ? -1 : 1;
	if (a->n_specialisation != b->n_specialisation)
		return a->n_specialisation < b->n_specialisation ? -1 : 1;
	size_t n = (size_t)a->n_entries + a->n_specialisation;
	for (size_t i = 0; i < n; i++) {
		if (a->entries[i] != b->entries[i])
			return a->entries[i] < b->entries[i] ? -1 : 1;
	}
	return 0;
}

// A blob is a byte count followed by the bytes packed four to a word, lowest byte first. For a
// count of 5, byte 4 is the low byte of the second data word and the cursor moves 3 words in
// total. When bytes is given, length must be given too, because it is written without a test.
bool pcode_load_blob(const pcode_t **cursor, uint8_t **bytes, size_t *length, mayfail_t mayfail)
{
	const pcode_t *p = *cursor;
	pcode_t n = *p++;
	if (n < 0)
		internal(file_line, "pcode_load_blob: negative blob length");
	if (bytes) {
		*length = 0;
		// Allocated whole: a damaged length fails here rather than in a long copy.
		uint8_t *b = static_cast<uint8_t *>(mem_alloc(n ? (size_t)n : 1, mayfail));
		if (!b)
			return false;
		for (pcode_t i = 0; i < n; i++)
			b[i] = (uint8_t)((uint32_t)p[i / 4] >> (8 * (i % 4)));
		*bytes = b;
	}
	if (length)
		*length = (size_t)n;
	*cursor = p + ((size_t)n + 3) / 4;
	return true;
}

// Both outputs are null on failure and the cursor stays where it was, so a caller never has to
// free half a result.
bool pcode_load_module_and_function_designator(const pcode_t **cursor, module_designator **md, function_designator **fd, mayfail_t mayfail)
{
	*md = nullptr;
	*fd = nullptr;
	const pcode_t *p = *cursor;
	pcode_t w0 = *p++;
	if (w0 < 0) {
		size_overflow(mayfail, "pcode overflow");
		return false;
	}
	uint8_t *name;
	size_t name_len;
	if (!pcode_load_blob(&p, &name, &name_len, mayfail))
		return false;
	// The first word packs flag_1 in bit 0, flag_2 in bit 1 and the path index from bit 3 up: 43
	// means path 5 with both flags set. The designator copies the name, so the temporary block is
	// freed whether or not this succeeds.
	module_designator *m = module_designator_alloc((uint32_t)w0 >> 3, name, name_len, w0 & 1, (w0 >> 1) & 1, mayfail);
	mem_free(name);
	if (!m)
		return false;
	function_designator *f = function_designator_alloc(p, mayfail);
	if (!f) {
		module_designator_free(m);
		return false;
	}
	// The 2 covers the two count words around the entries.
	p += 2 + (size_t)f->n_entries + f->n_specialisation;
	*md = m;
	*fd = f;
	*cursor = p;
	return true;
}

pcode_t *pcode_store_module_and_function_designator(const module_designator *md, const function_designator *fd, mayfail_t mayfail)
{
	// The counts are stored as signed words and the reader rejects negative ones, so values from
	// 0x80000000 up cannot be encoded.
	if ((int32_t)fd->n_entries < 0 || (int32_t)fd->n_specialisation < 0) {
		size_overflow(mayfail, "pcode overflow");
		return nullptr;
	}
	if (md->name_len >= 0x80000000u) {
		size_overflow(mayfail, "blob overflow");
		return nullptr;
	}
	// The name is rounded up to whole words, and the 4 below counts the flag word, the name length
	// and the two counts. A 5-byte name with two entries and no specialisation takes 4 + 2 + 2 = 8
	// words.
	size_t name_words = ((size_t)md->name_len + 3) / 4;
	// Both blocks exist in memory, so the sum cannot wrap.
	size_t total = 4 + name_words + fd->n_entries + fd->n_specialisation;
	if (!mem_check_overflow(0, total, 4, mayfail))
		return nullptr;
	pcode_t *w = static_cast<pcode_t *>(mem_alloc(total * 4, mayfail));
	if (!w)
		return nullptr;
	size_t i = 0;
	w[i++] = (pcode_t)(md->path_idx * 8 + (md->flag_1 ? 1 : 0) + (md->flag_2 ? 2 : 0));
	w[i++] = (pcode_t)md->name_len;
	for (size_t k = 0; k < name_words; k++) {
		uint32_t word = 0;
		// Stopping at name_len leaves the unused bytes of the last word zero, so equal designators
		// always encode to equal words.
		for (size_t b = 0; b < 4 && k * 4 + b < md->name_len; b++)
			word |= (uint32_t)(uint8_t)md->name[k * 4 + b] << (8 * b);
		w[i++] = (pcode_t)word;
	}
	w[i++] = (pcode_t)fd->n_entries;
	for (uint32_t k = 0; k < fd->n_entries; k++)
		w[i++] = fd->entries[k];
	w[i++] = (pcode_t)fd->n_specialisation;
	for (uint32_t k = 0; k < fd->n_specialisation; k++)
		w[i++] = fd->entries[fd->n_entries + k];
	if (i != total || i != pcode_designator_length(w))
		internal(file_line, "pcode_store_module_and_function_designator: length mismatch");
	return w;
}

// Finds the total by hopping from count to count, without validating them. For a 5-byte name the
// entry count is word 4; with two entries the specialisation count is word 7, and the result is 8
// plus that count.
size_t pcode_designator_length(const pcode_t *words)
{
	size_t name_words = ((size_t)(uint32_t)words[1] + 3) / 4;
	size_t n_entries = (uint32_t)words[2 + name_words];
	size_t n_specialisation = (uint32_t)words[3 + name_words + n_entries];
	return 4 + name_words + n_entries + n_specialisation;
}
