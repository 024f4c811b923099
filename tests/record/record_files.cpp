/*
 * Reads whole files and expands shell patterns for the tests; a file that cannot be opened reads
 * as empty text, and a pattern without matches gives an empty list.
 */
#include "record_files.h"

#include <glob.h>

#include <fstream>
#include <sstream>

std::string ReadFile(const std::string& Path)
{
    std::ifstream File(Path, std::ios::binary);
    std::stringstream Content;
    Content << File.rdbuf();
    return Content.str();
}

std::vector<std::string> Matches(const std::string& Pattern)
{
    std::vector<std::string> Found;
    glob_t g;
    if (glob(Pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; i++)
            Found.push_back(g.gl_pathv[i]);
    globfree(&g);
    return Found;
}
