package main

import (
	"bytes"
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"io"

	"github.com/vmihailenco/msgpack/v5"
)

// jsonNode is a parsed JSON value that keeps the order of object members, so that a
// scenario decides the order of the entries in the MessagePack map it sends.
type jsonNode struct {
	kind  byte // 'o' object, 'a' array, 's' string, 'n' number, 'b' bool, 'z' null
	str   string
	num   json.Number
	b     bool
	keys  []string
	items []*jsonNode // object values (parallel to keys) or array elements
}

func parseJSON(raw []byte) (*jsonNode, error) {
	dec := json.NewDecoder(bytes.NewReader(raw))
	dec.UseNumber()
	n, err := parseNode(dec)
	if err != nil {
		return nil, err
	}
	if _, err := dec.Token(); err != io.EOF {
		return nil, errors.New("trailing data after JSON value")
	}
	return n, nil
}

func parseNode(dec *json.Decoder) (*jsonNode, error) {
	tok, err := dec.Token()
	if err != nil {
		return nil, err
	}
	switch t := tok.(type) {
	case json.Delim:
		switch t {
		case '{':
			n := &jsonNode{kind: 'o'}
			for dec.More() {
				kt, err := dec.Token()
				if err != nil {
					return nil, err
				}
				v, err := parseNode(dec)
				if err != nil {
					return nil, err
				}
				n.keys = append(n.keys, kt.(string))
				n.items = append(n.items, v)
			}
			_, err := dec.Token()
			return n, err
		case '[':
			n := &jsonNode{kind: 'a'}
			for dec.More() {
				v, err := parseNode(dec)
				if err != nil {
					return nil, err
				}
				n.items = append(n.items, v)
			}
			_, err := dec.Token()
			return n, err
		}
		return nil, fmt.Errorf("unexpected %v", t)
	case string:
		return &jsonNode{kind: 's', str: t}, nil
	case json.Number:
		return &jsonNode{kind: 'n', num: t}, nil
	case bool:
		return &jsonNode{kind: 'b', b: t}, nil
	case nil:
		return &jsonNode{kind: 'z'}, nil
	}
	return nil, fmt.Errorf("unexpected token %v", tok)
}

func (n *jsonNode) member(key string) *jsonNode {
	for i, k := range n.keys {
		if k == key {
			return n.items[i]
		}
	}
	return nil
}

// Fields of the envelope schema that are 64-bit floats: a JSON integer there is still
// sent as float 64, as the relay does. Every other number goes out as the smallest
// MessagePack integer that holds it, or as float 64 when it has a fraction or exponent.
var floatFields = map[string]bool{
	"price": true, "limit_up": true, "limit_down": true, "total_volume": true, "vwap": true,
}

// snapshotPriceIndex is the price's place in a SnapshotEntry written as an array.
const snapshotPriceIndex = 2

// seqCounter hands out the envelope sequence numbers of one connection, from 1.
type seqCounter struct{ last uint64 }

func (c *seqCounter) take() uint64 {
	c.last++
	return c.last
}

// encodeEnvelope encodes an envelope written as a JSON object. Without a "seq" member
// the counter's next number is put first; with one, the counter goes on from it.
func encodeEnvelope(raw []byte, seq *seqCounter) ([]byte, error) {
	n, err := parseJSON(raw)
	if err != nil {
		return nil, fmt.Errorf("envelope: %w", err)
	}
	if n.kind != 'o' {
		return nil, errors.New("envelope: not a JSON object")
	}
	if s := n.member("seq"); s != nil {
		if v, err := s.num.Int64(); err == nil && v >= 0 {
			seq.last = uint64(v)
		}
	} else {
		n.keys = append([]string{"seq"}, n.keys...)
		n.items = append([]*jsonNode{{kind: 'n', num: json.Number(fmt.Sprint(seq.take()))}}, n.items...)
	}
	var buf bytes.Buffer
	enc := msgpack.NewEncoder(&buf)
	if err := encodeNode(enc, n, false); err != nil {
		return nil, fmt.Errorf("envelope: %w", err)
	}
	return buf.Bytes(), nil
}

func encodeNode(enc *msgpack.Encoder, n *jsonNode, asFloat bool) error {
	switch n.kind {
	case 'o':
		if err := enc.EncodeMapLen(len(n.keys)); err != nil {
			return err
		}
		for i, k := range n.keys {
			if err := enc.EncodeString(k); err != nil {
				return err
			}
			v := n.items[i]
			if (k == "bids" || k == "asks") && v.kind == 'a' {
				if err := encodeSnapshotList(enc, v); err != nil {
					return err
				}
				continue
			}
			if err := encodeNode(enc, v, floatFields[k]); err != nil {
				return err
			}
		}
		return nil
	case 'a':
		if err := enc.EncodeArrayLen(len(n.items)); err != nil {
			return err
		}
		for _, v := range n.items {
			if err := encodeNode(enc, v, false); err != nil {
				return err
			}
		}
		return nil
	case 's':
		return enc.EncodeString(n.str)
	case 'b':
		return enc.EncodeBool(n.b)
	case 'z':
		return enc.EncodeNil()
	case 'n':
		return encodeNumber(enc, n.num, asFloat)
	}
	return errors.New("unknown node")
}

func encodeSnapshotList(enc *msgpack.Encoder, list *jsonNode) error {
	if err := enc.EncodeArrayLen(len(list.items)); err != nil {
		return err
	}
	for _, e := range list.items {
		if e.kind != 'a' {
			if err := encodeNode(enc, e, false); err != nil {
				return err
			}
			continue
		}
		if err := enc.EncodeArrayLen(len(e.items)); err != nil {
			return err
		}
		for i, v := range e.items {
			if err := encodeNode(enc, v, i == snapshotPriceIndex); err != nil {
				return err
			}
		}
	}
	return nil
}

func encodeNumber(enc *msgpack.Encoder, num json.Number, asFloat bool) error {
	s := num.String()
	if !asFloat && !bytes.ContainsAny([]byte(s), ".eE") {
		if v, err := num.Int64(); err == nil {
			return enc.EncodeInt(v)
		}
		var u uint64
		if _, err := fmt.Sscan(s, &u); err == nil {
			return enc.EncodeUint(u)
		}
	}
	f, err := num.Float64()
	if err != nil {
		return err
	}
	return enc.EncodeFloat64(f)
}

// lengthPrefixed puts the 4-byte big-endian length in front of a stream payload.
func lengthPrefixed(payload []byte) []byte {
	out := make([]byte, 4+len(payload))
	binary.BigEndian.PutUint32(out, uint32(len(payload)))
	copy(out[4:], payload)
	return out
}
