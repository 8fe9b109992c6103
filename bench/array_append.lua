-- Append-one, for lua5.4 (array_append.jit.lua is the same for luajit, which
-- has no bit operators): N small integers appended one at a time to a
-- table; prints its length, N.
local n = tonumber(arg[1])
local t = {}
for i = 0, n - 1 do
	t[#t + 1] = (i & 63) + 32
end
print(#t)
