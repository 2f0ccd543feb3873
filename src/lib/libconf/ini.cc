// Settings store: filled in by the INI implementation.
