// Files read one by one into what is printed for them, as the picmeta tool
// and the Python package read them:
//   Printing       how each file is read (the mode) and printed (text, JSON)
//   PathSource     the files of a batch: paths, folders walked, path lists
//   FileReader     one file into its JSON line or text lines, or what was
//                  found (metadata()) for callers of their own
//   CsvTable       the rows of --csv, written as one table at the end
//   run_batch      a PathSource through FileReaders on N threads, the
//                  results delivered in input order to a ResultSink
#ifndef PICMETA_BATCH_HPP
#define PICMETA_BATCH_HPP

#include "picmeta/batch/csv.hpp"
#include "picmeta/batch/inputs.hpp"
#include "picmeta/batch/pool.hpp"
#include "picmeta/batch/printing.hpp"
#include "picmeta/batch/reader.hpp"

#endif
