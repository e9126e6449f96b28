// The visitor of several lambdas for std::visit: `std::visit(Overloaded{[](A) {}, [](B) {}}, v)`.
#pragma once

namespace morva {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace morva
