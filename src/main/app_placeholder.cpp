// Replaced by the entry's modules.
