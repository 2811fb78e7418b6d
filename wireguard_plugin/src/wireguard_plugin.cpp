// The tunnel plug-in client (src) and its models (src/models) are compiled into this library
// as they are written; this unit only gives the library its first object file.
namespace velmor::wireguard_plugin {
}
