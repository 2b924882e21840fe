// Command-line tests arrive with the parser.
