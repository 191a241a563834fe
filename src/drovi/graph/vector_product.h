#pragma once
// The dot products of every vector of one matrix with every vector of another, for the passes
// that compare many vectors with many (the event weights: events against open questions, new
// events against every current event). The products are worked out in cache-sized blocks
// and handed to the caller tile by tile, so that no result matrix of rows × columns is ever
// held: the caller keeps only what it needs of each row (its best few columns, say).
//
// Each product is Vector::dot of the two vectors, the same value the vector index scores
// with, whatever the number of threads. For unit vectors they are cosine similarities.
//
// Thread safety: pure computation on the caller's data, which must not change during the
// call; see dotProductTiles for the visitor.

#include <cstddef>
#include <functional>

namespace drovi {

// A read-only view of `rows` vectors of `dimension` floats each, row after row.
struct VectorRows {
  const float* data = nullptr;
  std::size_t rows = 0;
  std::size_t dimension = 0;

  const float* row(std::size_t r) const { return data + r * dimension; }
};

// One tile of products: rows [rowBegin, rowEnd) of the first matrix against columns
// [columnBegin, columnEnd) (rows of the second matrix); `products` holds the tile row by
// row, (rowEnd - rowBegin) × (columnEnd - columnBegin) values, valid during the call only.
struct ProductTile {
  std::size_t rowBegin = 0;
  std::size_t rowEnd = 0;
  std::size_t columnBegin = 0;
  std::size_t columnEnd = 0;
  const float* products = nullptr;

  float at(std::size_t row, std::size_t column) const {
    return products[(row - rowBegin) * (columnEnd - columnBegin) + (column - columnBegin)];
  }
};

// Visits every product of a row of `a` with a row of `b` exactly once. The tiles of one row
// range come on one thread, in column order; different row ranges may come at the same
// time on up to `threads` threads (the caller's among them; 0 means one per processor, at
// most 4; small products always run on the caller's thread alone), so `visit` must be safe
// to call concurrently for distinct rows. Every thread is joined before the call returns;
// an exception of `visit` ends the walk and is rethrown then. Nothing is visited when either
// matrix is empty or the dimensions differ.
void dotProductTiles(const VectorRows& a, const VectorRows& b, std::size_t threads,
                     const std::function<void(const ProductTile&)>& visit);

}  // namespace drovi
