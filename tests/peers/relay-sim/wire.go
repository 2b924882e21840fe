package main

import (
	"bytes"

	"github.com/vmihailenco/msgpack/v5"
)

// envelopeBytes encodes an envelope from its members in order: seq, the type tag, then
// the variant's fields as name and value pairs. Go values go out as msgpack v5 writes
// them: strings as str, float64 as float 64, integers in their smallest form, slices as
// arrays.
func envelopeBytes(seq uint64, kind string, members ...interface{}) []byte {
	var buf bytes.Buffer
	enc := msgpack.NewEncoder(&buf)
	enc.UseCompactInts(true)
	_ = enc.EncodeMapLen(2 + len(members)/2)
	_ = enc.EncodeString("seq")
	_ = enc.EncodeUint(seq)
	_ = enc.EncodeString("type")
	_ = enc.EncodeString(kind)
	for i := 0; i+1 < len(members); i += 2 {
		_ = enc.EncodeString(members[i].(string))
		_ = enc.Encode(members[i+1])
	}
	return buf.Bytes()
}

// depthBytes is one depth envelope, the message the demo and the flood send most.
func depthBytes(seq uint64, symbol string, position, operation int, side string, price float64, size int64, exchange string) []byte {
	return envelopeBytes(seq, "depth", "symbol", symbol, "position", position, "operation", operation,
		"side", side, "price", price, "size", size, "exchange", exchange)
}
