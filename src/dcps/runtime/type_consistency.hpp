#pragma once
// The type test of endpoint matching on the types both endpoints announce in
// their XTypes type information (the minimal identifiers, standard hashes of
// the type objects).
//
//   if (!announced_types_consistent(writer_type, reader_type, reader_policy)) refuse (23);
//
// An endpoint that announces no type information is matched by type name
// alone; when both announce it, the type names need not agree: the
// structures decide. Equal identifiers match. Otherwise the writer's type
// must be assignable to the reader's under the reader's policy, which the
// type matcher can decide only with both type objects at hand: `known` holds
// the minimal objects we have (by default those of our own sample types, each
// in the forms IDL compilers give it; matching passes the runtime's
// PeerTypes, which adds the objects learnt from peers over TypeLookup). A
// peer type whose object is not known is refused: matching waits for its
// lookup before it asks here.
#include "discovery/type_lookup_server.hpp"
#include "types/resolve.hpp"
#include "types/type_identifier.hpp"
#include "types/type_matcher.hpp"

namespace kaldrin::dcps {

// The minimal type objects of our own sample types that announce type
// information.
const types::TypeRegistry& local_type_objects();
// The standard type objects of the types our endpoints announce, by the
// hashes announced: what the TypeLookup server gives peers that ask.
discovery::StandardTypeObjects local_standard_type_objects();

bool announced_types_consistent(const types::TypeIdentifier& writer, const types::TypeIdentifier& reader,
                                const types::TypeConsistencyEnforcementQosPolicy& reader_policy,
                                const types::TypeRegistry& known = local_type_objects());

}  // namespace kaldrin::dcps
