// vesk-asm: assembles pcode text into a builtin.pcd file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tools/asm.h"

// Command-line front end that reads the sources into memory, assembles them as one program and
// writes the image. Options and sources may be mixed, because all arguments are read before
// assembly starts. The exit status is 2 for bad usage and 1 for a failed read, assembly or write.
static int usage(void)
{
	fprintf(stderr, "usage: vesk-asm [-o OUTPUT] [--swap] SOURCE...\n"
			"  -o OUTPUT  the file to write (default builtin.pcd)\n"
			"  --swap     write the file in the other byte order\n");
	return 2;
}

int main(int argc, char **argv)
{
	std::string output = "builtin.pcd";
	asm_options options;
	std::vector<asm_source> sources;
	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "-o")) {
			if (++i >= argc)
				return usage();
			output = argv[i];
		} else if (!strcmp(argv[i], "--swap")) {
			options.byte_swap = true;
		} else if (!strcmp(argv[i], "--help")) {
			usage();
			return 0;
		} else if (argv[i][0] == '-' && argv[i][1]) {
			return usage();
		} else {
			std::ifstream in(argv[i], std::ios::binary);
			if (!in) {
				fprintf(stderr, "vesk-asm: cannot read %s: %s\n", argv[i], strerror(errno));
				return 1;
			}
			std::ostringstream text;
			text << in.rdbuf();
			sources.push_back({ argv[i], text.str() });
		}
	}
	if (sources.empty())
		return usage();
	std::vector<uint8_t> image;
	std::string error;
	if (!asm_assemble(sources, options, image, error)) {
		fprintf(stderr, "%s\n", error.c_str());
		return 1;
	}
	// The image goes to a temporary name first, so an existing output is replaced only after a
	// complete write.
	std::string tmp = output + ".tmp";
	FILE *f = fopen(tmp.c_str(), "wb");
	bool ok = f && fwrite(image.data(), 1, image.size(), f) == image.size();
	// Buffered data may be written only at this point, so a full disk can first show up here.
	if (f && fclose(f))
		ok = false;
	if (!ok) {
		fprintf(stderr, "vesk-asm: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
		remove(tmp.c_str());
		return 1;
	}
	if (rename(tmp.c_str(), output.c_str())) {
		fprintf(stderr, "vesk-asm: cannot write %s: %s\n", output.c_str(), strerror(errno));
		remove(tmp.c_str());
		return 1;
	}
	return 0;
}
