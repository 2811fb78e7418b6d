// The REST client's endpoints (src/api) and models (src/model) are compiled into this library
// as they are written; this unit only gives the library its first object file.
namespace velmor::api {
}
