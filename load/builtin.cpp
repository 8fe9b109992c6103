// builtin.pcd: finding, reading and checking the file at start-up, and the
// lookups of modules, functions and specialised functions in memory.
#include "load/builtin.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/mem_al.h"
#include "base/str.h"
#include "os2/fileint.h"

// Finds the precompiled library file at start-up, reads it whole into one heap block and answers
// lookups from that block by binary search. Both init functions go through builtin_load, which
// opens, reads, puts the words in the machine's byte order and then checks, so the lookups run on
// offsets that have been range-checked. A module lookup goes from the directory to a function
// table and then down through nested functions; specialised functions have an index of their own.
// Pointers handed out by the lookups point into the block and last until builtin_done frees it.
char *builtin_path;
char *builtin_lib_path;

// Offsets in the file count bytes, so they are divided by 4 to index this array. A non-null image
// also marks the module as initialised.
static uint32_t *image;
static size_t image_size;	// bytes
static uint32_t dir_offset, n_modules, specialisation_offset, n_specialisation;

#define BUILTIN_FALLBACK_DIR "/usr/local/lib/vesk-0.4.0"

// The directory of the running executable in the system's path form
// (C:\dir\), with its trailing separator. Moves to the platform layer's
// os_get_path_to_exe when that exists.
static char *exe_directory(void)
{
	PIB *pib;
	APIRET rc = DosGetInfoBlocks(nullptr, &pib);
	if (rc)
		fatal("DosGetInfoBlocks returned an error: %lu", (unsigned long)rc);
	char name[4096];
	rc = DosQueryModuleName(pib->pib_hmte, sizeof name, name);
	if (rc)
		fatal("DosQueryModuleName returned an error: %lu", (unsigned long)rc);
	size_t n = strlen(name);
	while (n && name[n - 1] != '\\' && name[n - 1] != '/' && name[n - 1] != ':')
		n--;
	return str_dup(name, n, nullptr);
}

// Returns a new string that the caller frees. An empty directory or one that already ends in
// either separator gets no extra one.
static char *join_paths(const char *dir, const char *name)
{
	size_t dl = strlen(dir), nl = strlen(name);
	bool slash = !dl || dir[dl - 1] == '/' || dir[dl - 1] == '\\';
	// !slash adds the byte for the separator; the last byte is for the terminating NUL, which the
	// second memcpy brings along with the name.
	char *r = static_cast<char *>(mem_alloc(dl + !slash + nl + 1, nullptr));
	memcpy(r, dir, dl);
	if (!slash)
		r[dl++] = '/';
	memcpy(r + dl, name, nl + 1);
	return r;
}

// The path comes in the system's form, in which the one drive C: is the root and a
// backslash of a host name is OS2_HOST_BACKSLASH.
static int builtin_open(const char *path)
{
	char host[PATH_MAX];
	// A path that can't be converted gives the same -1 as a failed open, so builtin_load goes on
	// to the fallback directory.
	if (os2_host_path(path, host))
		return -1;
	int h;
	do
		h = open(host, O_RDONLY | O_CLOEXEC);
	while (h < 0 && errno == EINTR);
	return h;
}

// Checks and reads the whole file into image/image_size.
static void builtin_read(int h)
{
	struct stat st;
	if (fstat(h, &st))
		fatal("can't stat builtin file %s: %s", builtin_path, strerror(errno));
	if ((st.st_mode & 0xF000) != 0x8000)
		fatal("builtin file is not a regular file");
	// File offsets are 32-bit words, which sets the upper limit. The lower one keeps the trailer
	// position in builtin_check from wrapping below zero, and the content is read as whole 4-byte
	// words.
	if ((uint64_t)st.st_size >= 0x100000000ULL || st.st_size < BUILTIN_TRAILER_BYTES || st.st_size % 4)
		fatal("builtin file has invalid size");
	image_size = (size_t)st.st_size;
	image = static_cast<uint32_t *>(mem_alloc(image_size, nullptr));
	size_t done = 0;
	// pread may return less than was asked for, so reading goes on at done. A zero-sized read
	// means that the file ended before the size fstat gave, and would otherwise repeat forever.
	while (done < image_size) {
		ssize_t r = pread(h, reinterpret_cast<char *>(image) + done, image_size - done, (off_t)done);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			fatal("can't read builtin file %s: %s", builtin_path, strerror(errno));
		if (r == 0)
			fatal("can't read builtin file %s: zero-sized read", builtin_path);
		done += (size_t)r;
	}
	close(h);
}

// Makes no check of its own: the offset must be a multiple of 4 inside the image, which callers
// establish with check_range first.
static inline uint32_t word_at(uint64_t byte_offset)
{
	return image[byte_offset / 4];
}

attr_noreturn static void damaged(const char *what)
{
	fatal("builtin file %s is damaged: %s", builtin_path, what);
}

// Every offset and length read from the file is checked against its size,
// so a damaged file stops with a message instead of reading wild memory.
static void check_range(uint64_t offset, uint64_t bytes, const char *what)
{
	// The offset is compared before the subtraction, so image_size - offset can't wrap. In an
	// image of 100 bytes, offset 96 passes with 4 bytes and stops with 8; offset 100 passes only
	// with 0 bytes.
	if (offset % 4 || offset > image_size || bytes > image_size - offset)
		damaged(what);
}

static void builtin_check(void)
{
	// The trailer holds these four words from t on; the file's last word is the signature that
	// builtin_load has already tested.
	size_t t = image_size - BUILTIN_TRAILER_BYTES;
	dir_offset = word_at(t);
	n_modules = word_at(t + 4);
	specialisation_offset = word_at(t + 8);
	n_specialisation = word_at(t + 12);
	check_range(dir_offset, (uint64_t)n_modules * 8, "module directory out of range");
	for (uint32_t m = 0; m < n_modules; m++) {
		uint64_t table = word_at(dir_offset + (uint64_t)m * 8);
		uint64_t n = word_at(dir_offset + (uint64_t)m * 8 + 4);
		// A table has n pairs of offset and word count, then a flags word, the name length and one
		// word per name character. With n = 3 the flags are at table + 24, the length at table +
		// 28 and the name at table + 32. The extra 8 bytes cover flags and length, so the length
		// can be read next.
		check_range(table, n * 8 + 8, "function table out of range");
		uint64_t name_len = word_at(table + n * 8 + 4);
		check_range(table + n * 8 + 8, name_len * 4, "module name out of range");
		for (uint64_t f = 0; f < n; f++)
			check_range(word_at(table + f * 8), (uint64_t)word_at(table + f * 8 + 4) * 4, "function out of range");
	}
	if (!n_specialisation)
		return;
	check_range(specialisation_offset, (uint64_t)n_specialisation * 4, "specialised-function index out of range");
	for (uint32_t s = 0; s < n_specialisation; s++) {
		uint64_t e = word_at(specialisation_offset + (uint64_t)s * 4);
		check_range(e, 8, "specialised function out of range");
		// The length at e + 4 counts bytes and is rounded up to whole words: a name of 5 bytes
		// takes 8, so p becomes e + 16. Two counted word lists follow, and then the counted pcode.
		// Each count is range-checked before it is used to step on.
		uint64_t p = e + 8 + ((uint64_t)word_at(e + 4) + 3) / 4 * 4;
		check_range(p, 4, "specialised function out of range");
		p += 4 + (uint64_t)word_at(p) * 4;
		check_range(p, 4, "specialised function out of range");
		p += 4 + (uint64_t)word_at(p) * 4;
		check_range(p, 4, "specialised function out of range");
		check_range(p + 4, (uint64_t)word_at(p) * 4, "specialised function out of range");
	}
}

// Takes ownership of first_directory: it becomes builtin_lib_path, or is freed when the fallback
// directory takes its place.
static void builtin_load(char *first_directory)
{
	if (image)
		internal(file_line, "builtin_init: already initialized");
	builtin_lib_path = first_directory;
	builtin_path = join_paths(builtin_lib_path, "builtin.pcd");
	int h = builtin_open(builtin_path);
	// Only a failure to open leads to the fallback. A file that opens but turns out to be damaged
	// stops the program.
	if (h < 0) {
		mem_free(builtin_path);
		mem_free(builtin_lib_path);
		builtin_lib_path = str_dup(BUILTIN_FALLBACK_DIR, (size_t)-1, nullptr);
		builtin_path = join_paths(builtin_lib_path, "builtin.pcd");
		h = builtin_open(builtin_path);
		if (h < 0) {
			mem_free(builtin_path);
			mem_free(builtin_lib_path);
			builtin_path = builtin_lib_path = nullptr;
			fatal("unable to find builtin.pcd");
		}
	}
	builtin_read(h);
	// The signature tells the byte order. If it reads reversed, every word of the image is swapped
	// in place, which has to come before builtin_check because that follows offsets and counts.
	uint32_t sig = image[image_size / 4 - 1];
	if (sig == __builtin_bswap32(BUILTIN_SIGNATURE)) {
		for (size_t i = 0; i < image_size / 4; i++)
			image[i] = __builtin_bswap32(image[i]);
	} else if (sig != BUILTIN_SIGNATURE) {
		fatal("builtin file doesn't have a signature");
	}
	builtin_check();
}

void builtin_init(void)
{
	builtin_load(exe_directory());
}

void builtin_init_directory(const char *directory)
{
	builtin_load(str_dup(directory, (size_t)-1, nullptr));
}

const void *builtin_contents(size_t *size)
{
	*size = image_size;
	return image;
}

void builtin_done(void)
{
	if (!image)
		internal(file_line, "builtin_done: not initialized");
	mem_free(image);
	image = nullptr;
	image_size = 0;
	mem_free(builtin_path);
	mem_free(builtin_lib_path);
	builtin_path = builtin_lib_path = nullptr;
}

// Compares a module name record with a key {name, key flags}.
static int compare_name_record(uint64_t record, const module_designator *md, uint32_t key_flags)
{
	uint32_t flags = word_at(record);
	uint32_t len = word_at(record + 4);
	// Characters decide first, then the length, then the flags, and the directory has to be sorted
	// in this same order. "ab" against "abc" is equal over 2 characters, so the shorter one sorts
	// first.
	uint32_t n = len < md->name_len ? len : md->name_len;
	for (uint32_t i = 0; i < n; i++) {
		uint32_t c = word_at(record + 8 + (uint64_t)i * 4);
		uint8_t k = (uint8_t)md->name[i];
		if (c != k)
			return c < k ? -1 : 1;
	}
	if (len != md->name_len)
		return len < md->name_len ? -1 : 1;
	if (flags != key_flags)
		return flags < key_flags ? -1 : 1;
	return 0;
}

static bool find_module(const module_designator *md, uint32_t *table, uint32_t *n_functions)
{
	// The path index takes no part in the comparison, so builtin_test_module tests it separately.
	uint32_t key_flags = md->flag_2 ? 2 : 0;
	uint32_t low = 0, high = n_modules;
	// The range still to search is low up to but not including high; it is empty when the two
	// meet, which also covers a file without modules.
	while (low != high) {
		uint32_t middle = low + (high - low) / 2;
		uint32_t t = word_at(dir_offset + (uint64_t)middle * 8);
		uint32_t n = word_at(dir_offset + (uint64_t)middle * 8 + 4);
		int c = compare_name_record(t + (uint64_t)n * 8, md, key_flags);
		if (!c) {
			*table = t;
			*n_functions = n;
			return true;
		}
		if (c < 0)
			low = middle + 1;
		else
			high = middle;
	}
	return false;
}

bool builtin_test_module(const module_designator *md)
{
	uint32_t table, n;
	return !md->path_idx && find_module(md, &table, &n);
}

// Steps from a function to its nested function e.
static void builtin_walk_nested(const pcode_t **words, size_t *length, uint32_t e)
{
	const pcode_t *p = *words;
	size_t len = *length;
	// The extra word is the byte length of the blob behind the header, read below to step over it.
	// builtin_check tested only the outer function's range, so the inside is checked here.
	if (len < PCODE_HDR_WORDS + 1)
		damaged("function too short");
	uint32_t n_nested = (uint32_t)p[PCODE_HDR_N_NESTED];
	if (e >= n_nested)
		internal(file_line, "builtin_walk_nested: invalid nested function: %llu, %llu", (unsigned long long)e, (unsigned long long)n_nested);
	uint64_t q = PCODE_HDR_WORDS + pcode_blob_words((uint32_t)p[PCODE_HDR_WORDS]);
	for (uint32_t i = 0;; i++) {
		if (q >= len)
			damaged("nested function out of range");
		uint64_t m = (uint32_t)p[q];
		// q < len is already known, so the subtraction can't wrap. With q = 30 and nested
		// functions of 10 and 20 words, function 1 has its count at 41 and its words from 42.
		if (m > len - q - 1)
			damaged("nested function out of range");
		if (i == e) {
			*words = p + q + 1;
			*length = (size_t)m;
			return;
		}
		q += 1 + m;
	}
}

bool builtin_has_function(const module_designator *md, const function_designator *fd)
{
	uint32_t table, n;
	if (!find_module(md, &table, &n))
		return false;
	if (fd->n_specialisation)
		return builtin_find_spec_function(md, fd, nullptr, nullptr);
	if (fd->n_entries < 1 || fd->entries[0] < 0 || (uint32_t)fd->entries[0] >= n)
		return false;
	uint64_t entry = table + (uint64_t)(uint32_t)fd->entries[0] * 8;
	const pcode_t *words = reinterpret_cast<const pcode_t *>(image) + word_at(entry) / 4;
	size_t length = word_at(entry + 4);
	// The first entry picks a function of the module, and each later one a nested function of the
	// one before: {4, 1, 0} is function 4, its nested function 1, and in that the nested function
	// 0.
	for (uint32_t i = 1; i < fd->n_entries; i++) {
		if (length < PCODE_HDR_WORDS + 1)
			damaged("function too short");
		if (fd->entries[i] < 0 || (uint32_t)fd->entries[i] >= (uint32_t)words[PCODE_HDR_N_NESTED])
			return false;
		builtin_walk_nested(&words, &length, (uint32_t)fd->entries[i]);
	}
	return true;
}

void builtin_find_function(const module_designator *md, const function_designator *fd, const pcode_t **words, size_t *length)
{
	uint32_t table, n;
	if (!find_module(md, &table, &n))
		internal(file_line, "builtin_find_function: builtin module %.*s not found", (int)md->name_len, md->name);
	if (fd->n_specialisation) {
		if (!builtin_find_spec_function(md, fd, words, length))
			internal(file_line, "builtin_find_function: specialized function not found");
		return;
	}
	// At least one entry is a precondition here. A negative entry becomes a large unsigned number
	// and fails the test against n.
	uint32_t f = (uint32_t)fd->entries[0];
	if (f >= n)
		internal(file_line, "builtin_find_function: invalid index in %.*s: %lu >= %lu", (int)md->name_len, md->name, (unsigned long)f, (unsigned long)n);
	uint64_t entry = table + (uint64_t)f * 8;
	*words = reinterpret_cast<const pcode_t *>(image) + word_at(entry) / 4;
	*length = word_at(entry + 4);
	for (uint32_t i = 1; i < fd->n_entries; i++)
		builtin_walk_nested(words, length, (uint32_t)fd->entries[i]);
}

bool builtin_find_spec_function(const module_designator *md, const function_designator *fd, const pcode_t **words, size_t *length)
{
	// The key is built in the form in which index entries begin, so the two can be compared word
	// by word. The index must be sorted that way, with a shorter designator before a longer one
	// that it begins.
	pcode_t *key = pcode_store_module_and_function_designator(md, fd, nullptr);
	size_t key_len = pcode_designator_length(key);
	const pcode_t *base = reinterpret_cast<const pcode_t *>(image);
	bool found = false;
	uint32_t low = 0, high = n_specialisation;
	while (low != high) {
		uint32_t middle = low + (high - low) / 2;
		const pcode_t *entry = base + word_at(specialisation_offset + (uint64_t)middle * 4) / 4;
		size_t entry_len = pcode_designator_length(entry);
		size_t n = entry_len < key_len ? entry_len : key_len;
		int c = 0;
		for (size_t i = 0; i < n && !c; i++)
			if (entry[i] != key[i])
				c = entry[i] < key[i] ? -1 : 1;
		if (!c && entry_len != key_len)
			c = entry_len < key_len ? -1 : 1;
		if (!c) {
			// The designator is followed by the pcode's word count and then by the pcode itself.
			if (length)
				*length = (uint32_t)entry[entry_len];
			if (words)
				*words = entry + entry_len + 1;
			found = true;
			break;
		}
		if (c < 0)
			low = middle + 1;
		else
			high = middle;
	}
	mem_free(key);
	return found;
}
