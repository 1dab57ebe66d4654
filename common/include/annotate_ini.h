// annotate_ini: flat KEY=VALUE files whose other lines (comments, blanks) are kept on writing.
//
// An entry line begins with an upper-case letter and contains "="; its key is the text before the
// first "=", its value the text after the first "=" (several "=" in a row count as one) up to the
// next "=" or the line end; both trimmed. Every other line is an annotation line.
// Keys are compared without regard to case; the first matching entry wins.
#pragma once

struct CfgItem {
    char key[256];    // trimmed key, at most 255 characters
    char value[256];  // trimmed value, at most 255 characters
    CfgItem* next;    // next entry in file order, null at the end
};

// Reads the file's entries (the file must be readable and writable). Null when the file cannot be
// opened ("Open ini file %s error!\n" on standard error), when a key or value is too long or
// memory runs out ("init file error!\n"), or when the file has no entry line.
CfgItem* cfgInit(const char* path);
// Value of the first entry whose key matches, or null. The text belongs to the list.
const char* cfgGetValue(const CfgItem* list, const char* key);
// Replaces the value of the matching entry, or appends a new entry (key trimmed). Returns the
// stored value text, or null when key or value is longer than 255 characters or memory runs out
// (the list is then unchanged).
const char* cfgSetValue(CfgItem** list, const char* key, const char* value);
// Removes and frees the first matching entry; returns the list's (possibly new) first entry.
CfgItem* cfgDelItem(CfgItem* list, const char* key);
// Writes the list back into the existing file at `path`: annotation lines stay where they are,
// entry lines get the list's value (the file's key spelling kept) or are dropped when the key is
// no longer in the list, keys the file lacks are appended. The new content is written to a
// temporary file in the same directory, flushed to disk and renamed over the original, so a crash
// leaves either the old or the new file. Consumes the list: on 0 (success) *list is null; on -1
// the caller's list is unchanged and so is the file.
int cfgWrite(CfgItem** list, const char* path);
// Frees every entry.
void cfgClose(CfgItem* list);
// Removes trailing white space and control characters 9 to 13 in place; returns a pointer to the
// first character that is not white space.
char* trim(char* text);
