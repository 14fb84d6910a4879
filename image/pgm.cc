// PGM image record and loaders (namespace Tarn).
