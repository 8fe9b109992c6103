-- Append-one, for luajit (array_append.lua for lua5.4): N small integers
-- appended one at a time to a table; prints its length, N.
local band = bit.band
local n = tonumber(arg[1])
local t = {}
for i = 0, n - 1 do
	t[#t + 1] = band(i, 63) + 32
end
print(#t)
