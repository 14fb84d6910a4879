// CPU SIFT engine (namespace Fen).
